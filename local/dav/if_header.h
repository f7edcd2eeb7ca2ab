#pragma once

// The If header of RFC 4918 10.4:
//
//   If            = 1*No-tag-list | 1*Tagged-list
//   Tagged-list   = "<" resource ">" 1*List
//   List          = "(" 1*Condition ")"
//   Condition     = ["Not"] ( "<" state-token ">" | "[" entity-tag "]" )
//
// The header is true when any one list is true, a list when all its
// conditions are; an untagged list is about the request's own resource.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dav {

struct IfCondition {
  bool negated = false;
  bool is_etag = false;
  std::string value;  // the state token without <>, or the entity tag as written ("x" or W/"x")
};

struct IfList {
  // The resource tag without <>, "" when untagged: an absolute URL or path,
  // which ParseDestination splits as it does a Destination.
  std::string resource;
  std::vector<IfCondition> conditions;
};

struct IfHeader {
  std::vector<IfList> lists;
};

base::Error ParseIfHeader(std::string_view value, IfHeader& out);

// SubmittedTokens are the state tokens the header names (negated or not):
// naming a lock's token is how a client shows it holds the lock.
std::vector<std::string> SubmittedTokens(const IfHeader& h);

// The state of a resource that conditions are tested against.
struct ResourceState {
  bool exists = false;
  std::string etag;                 // strong validator as sent in ETag, "" for none
  std::vector<std::string> tokens;  // the tokens of the locks that cover it
};

// EvaluateIf tells whether the header holds. state gives the state of a list's
// resource ("" for the request's own). Entity tags compare strongly (a weak
// tag never matches), as RFC 4918 asks.
bool EvaluateIf(const IfHeader& h,
                const std::function<ResourceState(std::string_view resource)>& state);

}  // namespace dav
