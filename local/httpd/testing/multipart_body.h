#pragma once

// Builds multipart/form-data bodies (RFC 7578) as a browser's upload form or
// curl -F sends them, for unit and end-to-end tests alike:
//
//   --BOUNDARY\r\n
//   Content-Disposition: form-data; name="file"; filename="a.txt"\r\n
//   Content-Type: application/octet-stream\r\n
//   \r\n
//   CONTENT\r\n
//   --BOUNDARY--\r\n

#include <string>
#include <string_view>

namespace httpd::testutil {

// FormContentType is the request's Content-Type for a form with boundary.
inline std::string FormContentType(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

// FormPartHead is a part's delimiter and header, up to its first content byte;
// disposition follows "form-data; ".
inline std::string FormPartHead(std::string_view boundary, std::string_view disposition) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; " +
         std::string(disposition) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// FormFileHead is FormPartHead of the upload form's field "file".
inline std::string FormFileHead(std::string_view boundary, std::string_view filename) {
  return FormPartHead(boundary, "name=\"file\"; filename=\"" + std::string(filename) + "\"");
}

// FormPart is a whole part with its content and the line break that ends it.
inline std::string FormPart(std::string_view boundary, std::string_view disposition,
                            std::string_view content) {
  return FormPartHead(boundary, disposition) + std::string(content) + "\r\n";
}

// FormFilePart is FormPart of the field "file".
inline std::string FormFilePart(std::string_view boundary, std::string_view filename,
                                std::string_view content) {
  return FormFileHead(boundary, filename) + std::string(content) + "\r\n";
}

// FormEnd is the closing delimiter, after the last part.
inline std::string FormEnd(std::string_view boundary) {
  return "--" + std::string(boundary) + "--\r\n";
}

// FormBody is a whole form holding one file in the field "file".
inline std::string FormBody(std::string_view boundary, std::string_view filename,
                            std::string_view content) {
  return FormFilePart(boundary, filename, content) + FormEnd(boundary);
}

}  // namespace httpd::testutil
