#pragma once

namespace tallowbin {

// PageControls says which controls a directory page shows its visitor: the
// upload form and the delete buttons. Without accounts a visitor gets both,
// and the page is the one it always was.
struct PageControls {
  bool upload = true;
  bool del = true;
};

}  // namespace tallowbin
