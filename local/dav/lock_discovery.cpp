/*
 * Builds the XML that describes locks: the active ones with their remaining time, the kinds a
 * client may ask for, and a complete document for a single lock. The markup uses the prefix D
 * without declaring it, so whoever embeds the first two must bind it to "DAV:", as LockAnswer
 * does.
 */
#include "dav/lock_discovery.h"

#include <algorithm>

#include "dav/multistatus.h"

namespace dav {

std::string LockDiscoveryMarkup(const std::vector<Lock>& locks, LockClock::time_point now) {
  std::string out;
  for (const Lock& l : locks) {
    // Rounds up and never goes below 1: 29.2 seconds left gives 30, and a lock that expired 3
    // seconds ago gives 1.
    const auto left =
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(l.expires - now).count());
    out += "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += l.scope == LockScope::kExclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += l.infinite ? "infinity" : "0";
    out += "</D:depth>";
    // Goes in unescaped, unlike token and path, so owner must already be well-formed markup.
    out += l.owner;
    out += "<D:timeout>Second-" + std::to_string(left) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + EscapeXmlText(l.token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + EscapeHref(l.path) + "</D:href></D:lockroot></D:activelock>";
  }
  return out;
}

std::string SupportedLockMarkup() {
  return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></"
         "D:locktype></D:lockentry>"
         "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></"
         "D:lockentry>";
}

std::string LockAnswer(const Lock& lock, LockClock::time_point now) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
         LockDiscoveryMarkup({lock}, now) + "</D:lockdiscovery></D:prop>\n";
}

}  // namespace dav
