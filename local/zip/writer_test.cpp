/*
 * Drives Writer through its public calls and has unzip and Python's zipfile read the results back,
 * so a mistake shared by writer and test cannot hide. Most archives go to a file in a TempDir
 * through FileSink, inside a scope that closes the file before the readers open it; the error
 * cases use lambda sinks. Content is compared byte for byte, while method, flags and mode are
 * compared as strings from zipfile. Where readers would not show a format detail, the raw bytes of
 * the archive are examined. The tests need unzip, python3 and diff on the path.
 */
#include "zip/writer.h"

#include <gtest/gtest.h>

#include "zip/testing/archive_readers.h"
#include "zip/testing/zip_tree.h"

namespace zip {
namespace {

using namespace zip::testing;

// Zips a tree whose files cover the method choices: empty, too short to shrink, compressible,
// random, one block exactly, and longer than a block. It is then extracted and compared with its
// source.
TEST(ZipWriter, SmallTreeReadsBackWithEveryNameMethodModeAndTime) {
  TempDir t;
  std::string src = t.Path() + "/src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/empty dir").c_str(), 0700);
  // Names outside ASCII, with quotes or with a percent sign must come back unchanged, since diff
  // pairs files by name.
  mkdir((src + "/Grüße 日本").c_str(), 0755);
  writeFile(src + "/empty", "");
  writeFile(src + "/Grüße 日本/naïve café.txt", text(5000));
  writeFile(src + "/a: b %41 \"q\" it's.txt", "special\n");
  writeFile(src + "/script.sh", "#!/bin/sh\necho hi\n", 0750);
  writeFile(src + "/small-text", text(1000));
  writeFile(src + "/small-random", randomBytes(1000, 1));
  writeFile(src + "/block-text", text(Writer::kBlock));  // exactly the held block
  // Being longer than the held block, this file and the next go out before their end is known and
  // so need a data descriptor, while block-text does not.
  writeFile(src + "/large-text", text(3 * Writer::kBlock + 17));
  writeFile(src + "/large-random", randomBytes(3 * Writer::kBlock + 17, 2));
  // 2021-03-04 05:06:07 UTC: an odd second, which DOS time cannot hold.
  struct timespec times[2] = {{1614834367, 0}, {1614834367, 0}};
  utimensat(AT_FDCWD, (src + "/small-text").c_str(), times, 0);

  std::string zipPath = t.Path() + "/a.zip";
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(ZipTree(src, w));
  }
  Command test = run("unzip -t " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  std::string out = t.Path() + "/out";
  Command x = run("unzip -q " + q(zipPath) + " -d " + q(out));
  ASSERT_EQ(x.status, 0) << x.output;
  // diff finds missing, extra or changed files and directories but not modes or times, hence the
  // stat calls below.
  Command diff = run("diff -r " + q(src) + " " + q(out));
  EXPECT_EQ(diff.status, 0) << diff.output;
  struct stat st;
  ASSERT_EQ(stat((out + "/empty dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((out + "/small-text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367) << "unzip takes the UTC time from the 0x5455 extra";
  ASSERT_EQ(stat((out + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  std::string pyOut;
  auto entries = pythonEntries(zipPath, pyOut);
  // testzip returns None when each entry's CRC matches.
  EXPECT_NE(pyOut.find("testzip None"), std::string::npos) << pyOut;
  // method, flag bits (8: data descriptor, 2048: UTF-8), mode
  std::map<std::string, std::string> want = {
      {"empty", "0 2048 0o100644"},
      {"empty dir/", "0 2048 0o40700"},
      {"Grüße 日本/", "0 2048 0o40755"},
      {"Grüße 日本/naïve café.txt", "8 2048 0o100644"},
      {"a: b %41 \"q\" it's.txt", "0 2048 0o100644"},  // too short to shrink
      {"script.sh", "0 2048 0o100750"},
      {"small-text", "8 2048 0o100644"},
      {"small-random", "0 2048 0o100644"},
      {"block-text", "8 2048 0o100644"},
      {"large-text", "8 2056 0o100644"},
      {"large-random", "0 2056 0o100644"},
  };
  // Comparing whole maps also catches missing or unexpected entries. 2056 is 2048 + 8, UTF-8 with
  // a descriptor, and appears only on the two files longer than a block.
  EXPECT_EQ(entries, want) << pyOut;
}

// A refused name is refused before anything is written: the writer goes on.
TEST(ZipWriter, RefusesNamesThatLeadOutOfTheTargetAndGoesOn) {
  struct Case {
    const char* what;
    std::string name;
    bool directory;
  };
  // Together these reach each of the name checks: length, the final '/', NUL, and the elements.
  // The NUL name is built with an explicit length, as the literal alone would end at "a", an
  // acceptable name. 70000 is past the 65535 that the length field can hold.
  const Case cases[] = {
      {"empty", "", false},
      {"absolute", "/etc/passwd", false},
      {"parent", "a/../../b", false},
      {"parent alone", "..", false},
      {"dot", "./a", false},
      {"empty element", "a//b", false},
      {"file ending in /", "a/", false},
      {"directory without /", "a", true},
      {"directory of dots", "a/../", true},
      {"NUL", std::string("a\0b", 3), false},
      {"too long", std::string(70000, 'a'), false},
  };
  TempDir t;
  std::string zipPath = t.Path() + "/a.zip";
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    for (const Case& c : cases) {
      Entry e{c.name, 0644, 0, 0};
      // Both branches give a base::Error, which is true when it holds an error.
      EXPECT_TRUE(c.directory ? w.AddDirectory(e) : w.BeginFile(e)) << c.what;
    }
    // Works only if the refusals left the stage idle; a refused name that had opened an entry
    // would make this call fail.
    ASSERT_FALSE(w.BeginFile({"kept", 0644, 0, 3}));
    ASSERT_FALSE(w.Write("abc"));
    ASSERT_FALSE(w.EndFile());
    ASSERT_FALSE(w.Finish());
  }
  // -Z -1 prints the bare names, one a line, so the exact match below shows that no refused name
  // reached the directory.
  Command list = run("unzip -Z -1 " + q(zipPath));
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output, "kept\n");
}

// Checks that the sink's own error comes back from the failing Write and then from each later
// call, whatever that call would otherwise do.
TEST(ZipWriter, ASinkErrorStopsTheWriterForGood) {
  std::uint64_t taken = 0;
  Writer w([&](std::string_view b) -> base::Error {
    // The writer passes full blocks here, so taken goes 131072, 262144, 393216, and the fourth
    // call to the sink is the first refused.
    if (taken > 300000) return base::Error("client went away");
    taken += b.size();
    return {};
  });
  std::string random = randomBytes(Writer::kBlock, 3);
  ASSERT_FALSE(w.BeginFile({"f", 0644, 0, std::nullopt}));
  base::Error err;
  // The first Write only fills the held block, and the second sends the header and about two
  // blocks. The sink's fourth call thus comes in the fourth Write, well within the ten tries.
  for (int i = 0; i < 10 && !err; ++i) err = w.Write(random);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "client went away");
  EXPECT_EQ(w.Write(random).Text(), "client went away");
  EXPECT_EQ(w.EndFile().Text(), "client went away");
  EXPECT_EQ(w.AddDirectory({"d/", 0755, 0, std::nullopt}).Text(), "client went away");
  EXPECT_EQ(w.Finish().Text(), "client went away");
}

// Each case has its own Writer, because content without an entry, or Finish inside one, stops the
// writer for good.
TEST(ZipWriter, MisuseIsAnError) {
  Writer w([](std::string_view) { return base::Error(); });
  EXPECT_TRUE(w.Write("no entry"));
  Writer w2([](std::string_view) { return base::Error(); });
  ASSERT_FALSE(w2.BeginFile({"f", 0644, 0, 1}));
  EXPECT_TRUE(w2.Finish()) << "a file is still open";
  Writer w3([](std::string_view) { return base::Error(); });
  // An archive with no entries is valid, so Finish succeeds here and only the entry after it is
  // refused.
  ASSERT_FALSE(w3.Finish());
  EXPECT_TRUE(w3.BeginFile({"f", 0644, 0, 1})) << "the archive is finished";
}

// A file whose size is unknown, or stated near 4 GiB, and that outgrows its
// first block has the Zip64 local extra and 8-byte sizes in its data
// descriptor, whatever its real size; readers must take both.
TEST(ZipWriter, FilesOfUnknownOrLargeStatedSizeGetZip64Descriptors) {
  TempDir t;
  std::string zipPath = t.Path() + "/a.zip";
  std::string body = text(3 * Writer::kBlock);
  std::string random = randomBytes(3 * Writer::kBlock, 4);
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(w.BeginFile({"unknown-text", 0644, 0, std::nullopt}));
    // Three blocks in one call: Write itself must split off the first block for the trial and
    // deflate the rest in the same stream.
    ASSERT_FALSE(w.Write(body));
    ASSERT_FALSE(w.EndFile());
    // States 5 GiB but feeds 393216 bytes. The stated size only selects Zip64, and the sizes
    // recorded are the real ones.
    ASSERT_FALSE(w.BeginFile({"stated-big-random", 0644, 0, 5ull << 30}));
    // 1000 does not divide the block: after 131 pieces 72 bytes of room are left, so the 132nd is
    // split between the held block and the stored data after it.
    for (std::size_t i = 0; i < random.size(); i += 1000) {
      ASSERT_FALSE(w.Write(std::string_view(random).substr(i, 1000)));
    }
    ASSERT_FALSE(w.EndFile());
    // Ends inside its first block, so despite the unknown size it is known whole: flags 2048
    // below, with no descriptor.
    ASSERT_FALSE(w.BeginFile({"unknown-small", 0644, 0, std::nullopt}));
    ASSERT_FALSE(w.Write("small"));
    ASSERT_FALSE(w.EndFile());
    ASSERT_FALSE(w.Finish());
  }
  Command test = run("unzip -t " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  std::string pyOut;
  auto entries = pythonEntries(zipPath, pyOut);
  EXPECT_NE(pyOut.find("testzip None"), std::string::npos) << pyOut;
  EXPECT_EQ(entries["unknown-text"], "8 2056 0o100644");
  EXPECT_EQ(entries["stated-big-random"], "0 2056 0o100644");
  EXPECT_EQ(entries["unknown-small"], "0 2048 0o100644");
  Command x = run("unzip -q " + q(zipPath) + " -d " + q(t.Path() + "/out"));
  ASSERT_EQ(x.status, 0) << x.output;
  std::ifstream in(t.Path() + "/out/stated-big-random", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure does not print the random bytes.
  EXPECT_TRUE(back == random);
  // The local header must say Zip64 (version 45, sizes 0xffffffff), or a
  // reader of local headers takes the descriptor for 4-byte sizes.
  std::ifstream z(zipPath, std::ios::binary);
  // The fixed part of a local header is 30 bytes, and the archive starts with that of
  // unknown-text. The version needed is at offset 4; the compressed and uncompressed sizes fill
  // offsets 18 to 25.
  std::string head(30, '\0');
  z.read(head.data(), 30);
  EXPECT_EQ(static_cast<unsigned char>(head[4]), 45u);
  EXPECT_EQ(head.substr(18, 8), std::string(8, '\xff'));
}

// Content compressed by the caller, in pieces whose CRCs the writer joins:
// stored and deflated, known whole or streamed with a descriptor (Zip64 when
// stated large), read back byte for byte.
TEST(ZipWriter, PreparedFilesReadBackWithTheirMethodsAndCrcs) {
  TempDir t;
  std::string zipPath = t.Path() + "/a.zip";
  const std::string body = text(300000);
  const std::string noise = randomBytes(200000, 5);
  auto crcOf = [](std::string_view s) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  // One raw deflate stream of body, cut in two where the output is.
  std::string deflated(compressBound(body.size()) + 64, '\0');
  z_stream z{};
  // The negative window bits give raw deflate, without zlib's header and trailer, which is what a
  // zip entry holds.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = 100000;
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = static_cast<uInt>(deflated.size());
  // The sync flush ends the first part on a byte boundary, so the output can be cut at firstOut.
  // One call is enough because the buffer was sized for the whole output.
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  const std::size_t firstOut = deflated.size() - z.avail_out;
  // next_in and next_out already stand where the first call stopped; only the input count has to
  // be renewed.
  z.avail_in = static_cast<uInt>(body.size() - 100000);
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(deflated.size() - z.avail_out);
  deflateEnd(&z);
  {
    FileSink f(zipPath);
    Writer w(f.sink());
    ASSERT_FALSE(w.AddPreparedFile({"whole-stored", 0640, 0, noise.size()}, 0, noise, noise.size(),
                                   crcOf(noise)));
    ASSERT_FALSE(w.AddPreparedFile({"whole-deflated", 0644, 0, body.size()}, 8, deflated,
                                   body.size(), crcOf(body)));
    ASSERT_FALSE(w.BeginPreparedFile({"pieces-deflated", 0644, 0, body.size()}, 8));
    // The data is compressed, but the length and CRC describe the 100000 bytes of body it expands
    // to. The second piece reports the other 200000.
    ASSERT_FALSE(w.WritePrepared(std::string_view(deflated).substr(0, firstOut), 100000,
                                 crcOf(std::string_view(body).substr(0, 100000))));
    ASSERT_FALSE(w.WritePrepared(std::string_view(deflated).substr(firstOut), body.size() - 100000,
                                 crcOf(std::string_view(body).substr(100000))));
    ASSERT_FALSE(w.EndFile());
    // A stated 5 GiB makes this the Zip64 case of a prepared file, with 8-byte sizes in its
    // descriptor.
    ASSERT_FALSE(w.BeginPreparedFile({"pieces-stored-big", 0644, 0, 5ull << 30}, 0));
    // Pieces of very unequal length, 7 bytes and 199993, would expose a CRC joined with the wrong
    // length.
    ASSERT_FALSE(w.WritePrepared(std::string_view(noise).substr(0, 7), 7,
                                 crcOf(std::string_view(noise).substr(0, 7))));
    ASSERT_FALSE(w.WritePrepared(std::string_view(noise).substr(7), noise.size() - 7,
                                 crcOf(std::string_view(noise).substr(7))));
    ASSERT_FALSE(w.EndFile());
    ASSERT_FALSE(w.Finish());
  }
  {
    Writer w([](std::string_view) { return base::Error(); });
    EXPECT_TRUE(w.WritePrepared("x", 1, crcOf("x"))) << "no prepared entry open";
  }
  Command test = run("unzip -t " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  std::string pyOut;
  auto entries = pythonEntries(zipPath, pyOut);
  // Prepared content is not checked by the writer, so it is the readers' CRC test that proves the
  // joined values right.
  EXPECT_NE(pyOut.find("testzip None"), std::string::npos) << pyOut;
  // method, flag bits (8: data descriptor, 2048: UTF-8), mode
  EXPECT_EQ(entries["whole-stored"], "0 2048 0o100640");
  EXPECT_EQ(entries["whole-deflated"], "8 2048 0o100644");
  EXPECT_EQ(entries["pieces-deflated"], "8 2056 0o100644");
  EXPECT_EQ(entries["pieces-stored-big"], "0 2056 0o100644");
  Command x = run("unzip -q " + q(zipPath) + " -d " + q(t.Path() + "/out"));
  ASSERT_EQ(x.status, 0) << x.output;
  // The pairs hold references to body and noise, so the large strings are not copied.
  for (const auto& [name, want] :
       {std::pair<std::string, const std::string&>{"whole-stored", noise},
        {"whole-deflated", body},
        {"pieces-deflated", body},
        {"pieces-stored-big", noise}}) {
    std::ifstream in(t.Path() + "/out/" + name, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == want) << name;
  }
}

// More than 65535 entries need the Zip64 end records; the central directory
// costs 42 bytes and the name an entry.
TEST(ZipWriter, ManyEntriesNeedTheZip64EndRecords) {
  // Writes the same 100001 entries twice, with the directory in memory and spilled, and expects
  // identical archives. The Zip64 end records are then checked in the raw bytes, and the entries
  // by both readers.
  TempDir t;
  const int n = 100000;
  // In memory, and spilled to a file beyond 2 MiB: the same archive.
  std::string archives[2];
  for (bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    std::string zipPath = t.Path() + (spill ? "/spilled.zip" : "/a.zip");
    std::size_t names = 0;
    {
      FileSink f(zipPath);
      Writer w(f.sink());
      if (spill) w.SpillDirectory();
      // Comes first so that the Python check below can skip the directory with names[1:].
      ASSERT_FALSE(w.AddDirectory({"d/", 0755, 0, std::nullopt}));
      for (int i = 0; i < n; ++i) {
        std::string name = "d/" + std::to_string(i);
        names += name.size();
        ASSERT_FALSE(w.BeginFile({name, 0644, 1600000000, name.size()}));
        // Each file contains its own name, which lets the check find an entry whose offset leads
        // to another one's data.
        ASSERT_FALSE(w.Write(name));
        ASSERT_FALSE(w.EndFile());
      }
      if (spill) {
        // Read before Finish, while the records are still gathering. They come to 100001 * 42 +
        // 688892 = 4888934 bytes, well over the 2 MiB kept in memory, so spilling is really
        // exercised.
        EXPECT_LE(w.DirectoryBytes(), CentralDirectory::kHeldChunks << 20);
      } else {
        // Names counts the files only, so 2 is added for "d/"; the last megabyte allows for unused
        // room in the chunks.
        EXPECT_LE(w.DirectoryBytes(),
                  (n + 1) * CentralDirectory::kPackedSize + names + 2 + (1 << 20));
      }
      ASSERT_FALSE(w.Finish());
    }
    std::ifstream in(zipPath, std::ios::binary);
    // The bool serves as index: 0 for the archive made in memory, 1 for the spilled one.
    archives[spill] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(archives[0] == archives[1]) << "a spilled directory differs";
  std::string zipPath = t.Path() + "/spilled.zip";
  // The end: the Zip64 end record (56 bytes), its locator (20), the old end
  // record (22) with 0xffff for the counts.
  std::ifstream z(zipPath, std::ios::binary | std::ios::ate);
  // 56 + 20 + 22 = 98 bytes, as the old end record carries no comment. The three signatures are
  // therefore expected at 0, 56 and 76.
  z.seekg(-98, std::ios::end);
  std::string tail(98, '\0');
  z.read(tail.data(), 98);
  EXPECT_EQ(tail.substr(0, 4), "PK\x06\x06");
  EXPECT_EQ(tail.substr(56, 4), "PK\x06\x07");
  EXPECT_EQ(tail.substr(76, 4), "PK\x05\x06");
  // Offset 84 is 8 bytes into the old end record, where its two 16-bit entry counts stand; 100001
  // does not fit, so both are saturated.
  EXPECT_EQ(tail.substr(84, 4), "\xff\xff\xff\xff");
  Command test = run("unzip -tq " + q(zipPath));
  EXPECT_EQ(test.status, 0) << test.output;
  TempDir py;
  writeFile(py.Path() + "/check.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    print(len(names), all(z.read(m) == m.encode() for m in names[1:]))
)");
  Command check = run("python3 " + q(py.Path() + "/check.py") + " " + q(zipPath));
  // Expects 100001 names, the directory included, and True once each file's content has matched
  // its name.
  EXPECT_EQ(check.output, std::to_string(n + 1) + " True\n");
}

}  // namespace
}  // namespace zip
