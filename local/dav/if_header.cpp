/*
 * Parses an If header into lists of conditions and evaluates them against resource states. The
 * parser works on one view of the text, which each helper shortens from the front by what it
 * consumed, so the next step goes on where the last one stopped. EvaluateIf and SubmittedTokens
 * then work on the parsed form alone; the state of a resource comes from the caller's function.
 */
#include "dav/if_header.h"

#include <algorithm>

#include "base/ascii.h"

namespace dav {
namespace {

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// TakeDelimited takes "<...>" or "[...]" from the front of s; the content may
// not hold the closing byte (a quoted entity tag cannot hold ']' either: the
// tag's characters exclude none but '"', so a ']' in one is refused).
bool TakeDelimited(std::string_view& s, char open, char close, std::string& out) {
  if (s.empty() || s.front() != open) return false;
  const std::size_t end = s.find(close, 1);
  // An end of 1 means empty content, as in "<>", and is refused. For "<urn:x> (" end is 6, out
  // becomes "urn:x" and s is left as " (". On failure s is not moved.
  if (end == std::string_view::npos || end == 1) return false;
  out = std::string(s.substr(1, end - 1));
  s.remove_prefix(end + 1);
  return true;
}

bool ValidEtag(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  // The size check keeps a single quote from counting as both the opening and the closing one. An
  // empty tag, two quotes with nothing between, is valid.
  return t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
         t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
}

bool ValidToken(std::string_view t) {
  // An absolute URI: a scheme, a colon, and no blank or angle bracket.
  const std::size_t colon = t.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         t.find_first_of(" \t<>") == std::string_view::npos;
}

base::Error ParseList(std::string_view& s, IfList& list) {
  // The caller has already seen the "(", so s is not empty here.
  s.remove_prefix(1);  // "("
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) return base::Error("If: a list without its ')'");
    if (s.front() == ')') {
      s.remove_prefix(1);
      if (list.conditions.empty()) return base::Error("If: an empty list");
      return {};
    }
    IfCondition c;
    // No blank is needed after the word, so "Not<urn:uuid:1>" is accepted. In "(Not)" the next
    // character is ")", which starts no condition and is refused below.
    if (s.size() >= 3 && base::EqualFold(s.substr(0, 3), "Not")) {  // ABNF literals ignore case
      c.negated = true;
      s.remove_prefix(3);
      SkipBlanks(s);
    }
    if (!s.empty() && s.front() == '<') {
      if (!TakeDelimited(s, '<', '>', c.value) || !ValidToken(c.value))
        return base::Error("If: a malformed state token");
    } else if (!s.empty() && s.front() == '[') {
      c.is_etag = true;
      if (!TakeDelimited(s, '[', ']', c.value) || !ValidEtag(c.value))
        return base::Error("If: a malformed entity tag");
    } else {
      return base::Error("If: a condition neither a state token nor an entity tag");
    }
    list.conditions.push_back(std::move(c));
  }
}

bool Holds(const IfCondition& c, const ResourceState& st) {
  bool match;
  if (c.is_etag) {
    // A missing resource matches no tag, and neither does a resource whose etag is empty, since a
    // parsed tag has at least its two quotes.
    match = st.exists && !c.value.starts_with("W/") && c.value == st.etag;
  } else {
    match = std::find(st.tokens.begin(), st.tokens.end(), c.value) != st.tokens.end();
  }
  // Negation flips the result: an unknown token gives match false, so with Not the condition
  // holds.
  return match != c.negated;
}

}  // namespace

base::Error ParseIfHeader(std::string_view s, IfHeader& out) {
  out = IfHeader{};
  bool tagged = false;
  std::string resource;
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) break;
    if (s.front() == '<') {
      // Lists before the first tag make the header untagged, so a tag after them is an error.
      if (!out.lists.empty() && !tagged) return base::Error("If: tagged and untagged lists mixed");
      tagged = true;
      if (!TakeDelimited(s, '<', '>', resource)) return base::Error("If: a malformed resource tag");
      SkipBlanks(s);
      // A tag must be followed directly by a list, which the next round of the loop reads.
      if (s.empty() || s.front() != '(') return base::Error("If: a resource tag without a list");
      continue;
    }
    if (s.front() != '(') return base::Error("If: expected a list");
    if (tagged && resource.empty()) return base::Error("If: tagged and untagged lists mixed");
    IfList list;
    // resource keeps its value until another tag replaces it, so "</a> (..) (..) </b> (..)" gives
    // the lists /a, /a and /b.
    list.resource = resource;
    if (base::Error e = ParseList(s, list)) return e;
    out.lists.push_back(std::move(list));
  }
  if (out.lists.empty()) return base::Error("If: no list");
  return {};
}

std::vector<std::string> SubmittedTokens(const IfHeader& h) {
  std::vector<std::string> out;
  for (const IfList& l : h.lists) {
    for (const IfCondition& c : l.conditions) {
      // Tokens stay in header order, and one that is named twice appears twice.
      if (!c.is_etag) out.push_back(c.value);
    }
  }
  return out;
}

bool EvaluateIf(const IfHeader& h, const std::function<ResourceState(std::string_view)>& state) {
  for (const IfList& l : h.lists) {
    // Called for each list until one holds, so a resource named by several lists may be asked for
    // more than once.
    const ResourceState st = state(l.resource);
    // all_of is true for a list without conditions; ParseList refuses such lists, which keeps "()"
    // from making a header hold.
    if (std::all_of(l.conditions.begin(), l.conditions.end(),
                    [&](const IfCondition& c) { return Holds(c, st); })) {
      return true;
    }
  }
  return false;
}

}  // namespace dav
