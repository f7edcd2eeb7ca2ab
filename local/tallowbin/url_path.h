#pragma once

#include <string>
#include <string_view>

// Lexical helpers on a URL path (decoded, without the query). None of them
// asks the file system.
namespace tallowbin {

// lastElement is the text after the last "/" once trailing slashes are
// dropped: "/music/__upload__/" gives "__upload__"; "/" and "" give "".
std::string_view lastElement(std::string_view path);

// dirPart is the path up to its last "/", cleaned as a rooted path:
// "/music/__upload__" gives "/music", "/__upload__" gives "/", and
// "/music/__upload__/" gives "/music/__upload__".
std::string dirPart(std::string_view path);

// extension is the text from the last "." to the end, or "" when a "/"
// follows that dot: "/a/b.tar.gz" gives ".gz", "/a.dir/readme" gives "".
std::string_view extension(std::string_view path);

}  // namespace tallowbin
