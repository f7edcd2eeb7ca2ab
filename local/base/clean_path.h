#pragma once

#include <string>
#include <string_view>

namespace base {

// CleanPath returns the shortest slash-separated path that names the same
// thing as p, by lexical rules alone (the file system is never asked):
// repeated slashes collapse, "." elements go, a ".." element cancels the
// element before it, ".." at the start of a rooted path goes, and a trailing
// slash goes unless the result is "/". Leading ".." elements of a relative path
// stay. The empty path becomes ".".
std::string CleanPath(std::string_view p);

// JoinPath joins a and b with one "/" and cleans the result; an empty a or b is
// left out (both empty give the empty text).
std::string JoinPath(std::string_view a, std::string_view b);

// UnderRoot is the file system path that the URL path p names under the
// directory root: p is cleaned as a rooted path, so ".." never climbs above
// the root, and the empty root is the working directory. Every layer that
// turns a request's path into a file name goes through it.
std::string UnderRoot(std::string_view root, std::string_view p);

}  // namespace base
