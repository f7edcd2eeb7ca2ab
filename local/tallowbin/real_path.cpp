#include "tallowbin/real_path.h"

#include "base/clean_path.h"

namespace tallowbin {

std::string toRealPath(std::string_view p, const RootDir& root) {
  return base::UnderRoot(root.Path(), p);
}

}  // namespace tallowbin
