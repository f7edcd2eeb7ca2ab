/*
 * Names a setting type by passing an empty value of the matching kind to KindName, so both share
 * one set of spellings.
 */
#include "args/type.h"

#include "args/value.h"

namespace args {

std::string_view String(Type t) {
  switch (t) {
    case INT:
      return KindName(std::int64_t{});
    case STRING:
      return KindName(std::string{});
    case BOOL:
      return KindName(false);
    case DURATION:
      return KindName(Duration{});
    case TIME:
      return KindName(Time{});
    case FLOAT:
      return KindName(0.0f);
  }
  return AbsentName;
}

}  // namespace args
