// Input: one byte choosing PROPFIND, PROPPATCH or LOCK, then the body. Every
// body parses or is refused with 400 or 413, and every fragment a PROPPATCH
// would store parses alone to the same property and writes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dav/request_bodies.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0] % 3;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  dav::BodyError e;
  if (kind == 0) {
    dav::PropfindBody b;
    e = dav::ParsePropfind(body, b);
  } else if (kind == 1) {
    dav::ProppatchBody b;
    e = dav::ParseProppatch(body, b);
    if (!e) {
      for (const dav::PropPatchOp& op : b.ops) {
        if (op.remove) continue;
        dav::XmlNode again;
        FUZZ_CHECK(!dav::ParseXml(op.fragment, again));
        FUZZ_CHECK(again.name == op.name);
        FUZZ_CHECK(dav::WriteFragment(again) == op.fragment);
      }
    }
  } else {
    dav::LockBody b;
    e = dav::ParseLock(body, b);
    if (!e && !b.owner.empty()) {
      dav::XmlNode again;
      FUZZ_CHECK(!dav::ParseXml(b.owner, again));
    }
  }
  FUZZ_CHECK(e.status == 0 || e.status == 400 || e.status == 413);
  return 0;
}
