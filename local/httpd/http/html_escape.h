#pragma once

#include <string>
#include <string_view>

namespace httpd {

// EscapeHtml replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;, so the text is
// safe both as element content and inside a quoted attribute.
std::string EscapeHtml(std::string_view s);

}  // namespace httpd
