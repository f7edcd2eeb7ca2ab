// Runs the example program as a user would and checks what it prints.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one run left behind: both output streams in full and the exit status, where -1 stands for a
// run that did not exit normally or never started.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the example with exactly the given words after its name and the given
// environment (nothing inherited, so the caller's variables cannot leak in).
Outcome RunExample(std::vector<std::string> words, std::vector<std::string> env) {
  std::vector<std::string> argvText{ARGS_EXAMPLE_PATH};
  argvText.insert(argvText.end(), words.begin(), words.end());
  // Fixes the child's time zone, so that the printed times do not depend on the machine.
  env.push_back("TZ=UTC0");
  // execve wants null-terminated arrays of pointers to writable text. These point into argvText
  // and env, so neither vector may change from here on; that is why TZ is added first.
  std::vector<char*> argv, envp;
  for (auto& w : argvText) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The pipes take the place of standard output and error. The original descriptors can then be
    // closed, since the copies at 1 and 2 stay open across execve.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]), close(outPipe[1]), close(errPipe[0]), close(errPipe[1]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream flushing inherited
    // from the test process, and 127 sets this apart from the example's own status 2.
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome run;
  // Both pipes are watched together: draining one to its end first could block the child once the
  // other filled up.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // Bounded: a hung child fails the test instead of blocking it forever.
    if (poll(fds, 2, 10'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished stream stays in the array without being
      // read again. A hang-up also sets revents, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only streams still open after a timeout or a poll error are left to close.
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, which no test expects.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The heading holds the path because that is the child's argv[0]. "-verbose" shows no default
// since false is the zero value of its kind, and "-ratio" takes its value name from the
// back-quoted word in its help text.
const std::string usage = std::string("Usage of ") + ARGS_EXAMPLE_PATH +
                          ":\n"
                          "  -count int\n"
                          "    \thow many (default 3)\n"
                          "  -name string\n"
                          "    \twho to greet (default \"world\")\n"
                          "  -ratio fraction\n"
                          "    \ta fraction of the whole (default 0.5)\n"
                          "  -verbose\n"
                          "    \ttalk more\n"
                          "  -wait duration\n"
                          "    \thow long to wait (default 1m30s)\n"
                          "  -when string\n"
                          "    \ta point in time (default \"2019-12-25\")\n";

// With an empty environment and no words, every line must show the declared default, both as the
// resolved value and as the text it came from.
TEST(ArgsExample, PrintsTheDefaults) {
  Outcome run = RunExample({}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "[int64 $COUNT/-count, 3 from &3, help how many]\n"
            "[string $NAME/-name, world from &world, help who to greet]\n"
            "[bool $VERBOSE/-verbose, false from &false, help talk more]\n"
            "[duration $WAIT/-wait, 1m30s from &1m30s, help how long to wait]\n"
            "[time $WHEN/-when, 2019-12-25 00:00:00 +0000 UTC from &2019-12-25, help a point in "
            "time]\n"
            "[float32 $RATIO/-ratio, 0.5 from &0.5, help a `fraction` of the whole]\n");
}

// NAME and WAIT are set in both places and the flag wins. "ignored" is the first word that is not
// a flag and ends the parsing, so "-count 9" is never read and COUNT=5 stands.
TEST(ArgsExample, FlagsOverEnvironment) {
  Outcome run = RunExample({"-name=flag", "--verbose", "-wait", "2.5s", "-when", "02/29/2020",
                            "-ratio", "0.1", "ignored", "-count", "9"},
                           {"COUNT=5", "NAME=env", "WAIT=1h"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "[int64 $COUNT/-count, 5 from &5, help how many]\n"
            "[string $NAME/-name, flag from &flag, help who to greet]\n"
            "[bool $VERBOSE/-verbose, true from &true, help talk more]\n"
            "[duration $WAIT/-wait, 2.5s from &2.5s, help how long to wait]\n"
            "[time $WHEN/-when, 2020-02-29 00:00:00 +0000 UTC from &02/29/2020, help a point in "
            "time]\n"
            "[float32 $RATIO/-ratio, 0.1 from &0.1, help a `fraction` of the whole]\n");
}

TEST(ArgsExample, FailuresExitWithStatus2) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string err;
  };
  // Command-line errors appear twice around the usage text, first from the parser and then from
  // main. Help prints the usage once, and it stops the parsing before the bad "-count x" is
  // reached. Bad environment values and the unreadable time are found outside the flag parser, so
  // no usage is printed.
  const Case cases[] = {
      {{"-h"}, {}, usage + "flag: help requested\n"},
      {{"--help", "-count", "x"}, {}, usage + "flag: help requested\n"},
      {{"-count", "x"},
       {},
       "invalid value \"x\" for flag -count: parse error\n" + usage +
           "invalid value \"x\" for flag -count: parse error\n"},
      {{"-wait"},
       {},
       "flag needs an argument: -wait\n" + usage + "flag needs an argument: -wait\n"},
      {{}, {"COUNT=0x10"}, "parsing \"0x10\": invalid syntax\n"},
      {{}, {"VERBOSE=yes"}, "parsing \"yes\": invalid syntax\n"},
      {{"-when", "someday"},
       {},
       "parsing time \"someday\" as \"hh:mm\": cannot parse \"someday\" as \"hh\"\n"},
  };
  for (const auto& c : cases) {
    Outcome run = RunExample(c.words, c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ArgsExample, UnreadableConfigurationFileExitsWithStatus2) {
  Outcome run = RunExample({}, {"ARGS_EXAMPLE_CONFIG=/nonexistent/args-example.yaml"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // The wording is left open; only some message is required.
  EXPECT_NE(run.err, "");
}

}  // namespace
