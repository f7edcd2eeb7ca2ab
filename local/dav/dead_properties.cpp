/*
 * Keeps each property as one extended attribute of an open file. DeadPropertyAttrName alone
 * decides which attribute a name maps to; store, load and remove begin with it, so they agree on
 * where a property lives. Listing and copying start instead from the names the kernel reports, and
 * ReadAttr fetches the values for both. A hashed attribute name does not give the namespace back,
 * so store, load and remove check the fragment stored there before acting on it. No state is held
 * between calls.
 */
#include "dav/dead_properties.h"

#include <errno.h>
#include <sys/xattr.h>

#include <cstdint>

#include "base/ascii.h"
#include "base/errno_text.h"

namespace dav {
namespace {

constexpr std::string_view kFull = "user.dav.u.";
constexpr std::string_view kHashed = "user.dav.h.";
// The limit covers the whole name: prefix (11 bytes) and blank leave 243 bytes for local name and
// namespace together in the full form. The hashed form spends 16 more on digits, leaving 227 for
// the local name.
constexpr std::size_t kMaxAttrName = 255;

// Callers pass errno as an argument so that it is read before the string building here can change
// it.
base::Error SysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + base::ErrnoText(err), err);
}

// The hash becomes part of names on disk, so any change to it makes hashed properties stored
// earlier unreachable by load and remove. Bytes are taken as unsigned char because a sign-extended
// byte of 0x80 or more would alter the result.
std::string HashText(std::string_view ns) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : ns) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string out;
  // Runs from the highest four bits to the lowest and keeps leading zeros, so the text is 16
  // digits for any namespace.
  for (int shift = 60; shift >= 0; shift -= 4)
    out += base::HexDigit(static_cast<unsigned>(h >> shift));
  return out;
}

// ReadAttr reads the value of attribute name into out; found is false when it is not there.
base::Error ReadAttr(int fd, const std::string& name, std::string& out, bool& found) {
  found = false;
  for (;;) {
    // A size of zero asks only for the value's current length.
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return {};
      return SysError("reading property", errno);
    }
    out.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::fgetxattr(fd, name.c_str(), out.data(), out.size());
    if (n < 0 && errno == ERANGE) continue;  // grew between the two calls
    if (n < 0) {
      // The attribute was removed between the two calls, which counts as not found rather than as
      // a failure.
      if (errno == ENODATA) return {};
      return SysError("reading property", errno);
    }
    // The value may have shrunk since its size was asked, so only the bytes really read are kept.
    out.resize(static_cast<std::size_t>(n));
    found = true;
    return {};
  }
}

// NameFromFragment is the name of the element a stored fragment holds.
bool NameFromFragment(const std::string& fragment, PropName& name) {
  XmlNode root;
  // ParseXml's result is true on failure; name is then left as it was.
  if (ParseXml(fragment, root)) return false;
  name = root.name;
  return true;
}

base::Error ListAttrNames(int fd, std::vector<std::string>& names) {
  names.clear();
  std::string buf;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return SysError("listing properties", errno);
    buf.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::flistxattr(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return SysError("listing properties", errno);
    buf.resize(static_cast<std::size_t>(n));
    break;
  }
  // The kernel returns the names end to end, each closed by a NUL. For "user.dav.u.a x" and
  // "user.other" the buffer has 26 bytes: the first NUL is at 14, the next name starts at 15, and
  // at reaches 26 after the second, which is dropped for its prefix.
  for (std::size_t at = 0; at < buf.size();) {
    const std::size_t end = buf.find('\0', at);
    const std::string name = buf.substr(at, end - at);
    if (name.starts_with(kFull) || name.starts_with(kHashed)) names.push_back(name);
    at = end == std::string::npos ? buf.size() : end + 1;
  }
  return {};
}

}  // namespace

std::string DeadPropertyAttrName(const PropName& name) {
  std::string full = std::string(kFull) + name.local + " " + name.ns;
  if (full.size() <= kMaxAttrName) return full;
  std::string hashed = std::string(kHashed) + name.local + " " + HashText(name.ns);
  if (hashed.size() <= kMaxAttrName) return hashed;
  return "";
}

bool IsUnsupported(const base::Error& err) {
  // Linux gives both constants one value, but POSIX lets them differ.
  return err.Errno() == ENOTSUP || err.Errno() == EOPNOTSUPP;
}

base::Error StoreDeadProperty(int fd, const DeadProperty& prop) {
  const std::string attr = DeadPropertyAttrName(prop.name);
  if (attr.empty()) return base::Error("property name too long to store", ENAMETOOLONG);
  // Only a hashed name can stand for two namespaces, so only it needs a read before the write. The
  // same property found there is simply replaced, and so is a fragment that does not parse, since
  // it names no other property.
  if (attr.starts_with(kHashed)) {
    std::string old;
    bool found = false;
    if (base::Error e = ReadAttr(fd, attr, old, found)) return e;
    PropName old_name;
    if (found && NameFromFragment(old, old_name) && !(old_name == prop.name)) {
      return base::Error("property name collides with a stored one", EEXIST);
    }
  }
  // Flags of 0 create the attribute or replace it, whichever applies.
  if (::fsetxattr(fd, attr.c_str(), prop.fragment.data(), prop.fragment.size(), 0) != 0) {
    return SysError("storing property", errno);
  }
  return {};
}

base::Error RemoveDeadProperty(int fd, const PropName& name) {
  const std::string attr = DeadPropertyAttrName(name);
  // A name with no attribute can never have been stored, so there is nothing to remove.
  if (attr.empty()) return {};
  // Loading first confirms that the fragment belongs to this very name; without it, a property of
  // another namespace with the same hash would be deleted.
  if (attr.starts_with(kHashed)) {
    DeadProperty p;
    bool found = false;
    if (base::Error e = LoadDeadProperty(fd, name, p, found)) return e;
    if (!found) return {};
  }
  if (::fremovexattr(fd, attr.c_str()) != 0 && errno != ENODATA)
    return SysError("removing property", errno);
  return {};
}

base::Error LoadDeadProperty(int fd, const PropName& name, DeadProperty& out, bool& found) {
  found = false;
  const std::string attr = DeadPropertyAttrName(name);
  if (attr.empty()) return {};
  std::string value;
  if (base::Error e = ReadAttr(fd, attr, value, found)) return e;
  if (!found) return {};
  if (attr.starts_with(kHashed)) {
    PropName stored;
    if (!NameFromFragment(value, stored) || !(stored == name)) {
      found = false;  // another namespace's property of the same hash
      return {};
    }
  }
  // out is written only here, so a caller must look at found before using it.
  out = DeadProperty{name, std::move(value)};
  return {};
}

base::Error ListDeadProperties(int fd, std::vector<DeadProperty>& out) {
  out.clear();
  std::vector<std::string> names;
  if (base::Error e = ListAttrNames(fd, names)) return e;
  for (const std::string& attr : names) {
    std::string value;
    bool found = false;
    // One unreadable value fails the whole listing, though out still holds the properties gathered
    // before it.
    if (base::Error e = ReadAttr(fd, attr, value, found)) return e;
    if (!found) continue;  // removed meanwhile
    PropName name;
    // The fragment is the authority on the name: it holds the namespace in full.
    if (!NameFromFragment(value, name)) continue;
    out.push_back(DeadProperty{std::move(name), std::move(value)});
  }
  return {};
}

// Names and values are copied as raw bytes without parsing, so fragments arrive unchanged.
// Properties that only the target has stay, and a failure midway leaves those already copied in
// place.
base::Error CopyDeadProperties(int from, int to) {
  std::vector<std::string> names;
  if (base::Error e = ListAttrNames(from, names)) return e;
  for (const std::string& attr : names) {
    std::string value;
    bool found = false;
    if (base::Error e = ReadAttr(from, attr, value, found)) return e;
    if (!found) continue;
    if (::fsetxattr(to, attr.c_str(), value.data(), value.size(), 0) != 0)
      return SysError("copying property", errno);
  }
  return {};
}

}  // namespace dav
