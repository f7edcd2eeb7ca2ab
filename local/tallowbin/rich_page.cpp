/*
 * Builds the HTML page that shows a folder as a table: a head with style, breadcrumb and tools,
 * one table row per entry, and a tail with an optional QR code and the script. richPage ties these
 * together as two callbacks, one that makes the text before and after the rows and one that
 * appends a single row. The style and script are constants used twice, once as page text and once
 * as the input of the hashes in the Content-Security-Policy, and the two uses have to agree byte
 * for byte. The markup works as plain links and forms; the script then finds its elements by id,
 * class and data attribute, so a change to either side has to be matched on the other. Entry and
 * folder names pass through HTML escaping before they enter the markup.
 */
#include "tallowbin/rich_page.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "httpd/http/html_escape.h"
#include "httpd/http/url_escape.h"
#include "tallowbin/markers.h"

namespace tallowbin {
namespace {

// Touch targets are 44 px at least (buttons, links of a row, the breadcrumb),
// the colours follow the system's light or dark preference, and nothing is
// loaded from elsewhere. No element carries a style attribute: the policy
// allows this one style block only.
constexpr std::string_view kStyle = R"CSS(
:root{color-scheme:light dark;--bg:#fff;--fg:#1b1b1b;--mute:#5d5d5d;--line:#d9d9d9;--row:#f4f6f8;
--accent:#0b57d0;--danger:#b3261e;--onaccent:#fff}
@media (prefers-color-scheme:dark){:root{--bg:#121212;--fg:#e8e8e8;--mute:#a8a8a8;--line:#333;
--row:#1d1f22;--accent:#8ab4f8;--danger:#f2b8b5;--onaccent:#0b1a33}}
*{box-sizing:border-box}
body{margin:0;font:16px/1.4 system-ui,sans-serif;background:var(--bg);color:var(--fg)}
header,main{max-width:1100px;margin:0 auto;padding:0 12px}
a{color:var(--accent)}
nav ol{list-style:none;display:flex;flex-wrap:wrap;margin:8px 0 0;padding:0}
nav li{display:flex;align-items:center}
nav li+li::before{content:"/";color:var(--mute);padding:0 2px}
nav a{display:inline-flex;align-items:center;min-height:44px;min-width:44px;padding:0 6px}
h1{font-size:1.4em;margin:4px 0 12px;overflow-wrap:anywhere}
.tools{display:flex;flex-wrap:wrap;gap:8px;align-items:center;margin-bottom:12px}
.tools form{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin:0}
button,.button,input,summary{font:inherit;min-height:44px}
button,.button{display:inline-flex;align-items:center;justify-content:center;min-width:44px;
padding:0 14px;border:1px solid var(--accent);border-radius:8px;background:var(--accent);
color:var(--onaccent);text-decoration:none;cursor:pointer}
.button.quiet,button.quiet{background:transparent;color:var(--accent)}
input[type=text],input[type=search]{padding:0 10px;border:1px solid var(--line);border-radius:8px;
background:var(--bg);color:var(--fg);min-width:0}
input[type=file]{max-width:100%;padding:8px 0}
.js-only{display:none}
.js .js-only{display:inline-flex}
.js .no-js{display:none}
label.pick{position:relative}
.js label.pick{display:inline-flex;align-items:center;min-height:44px;padding:0 14px;border-radius:8px;
border:1px solid var(--accent);background:var(--accent);color:var(--onaccent);cursor:pointer}
.js label.pick input{position:absolute;opacity:0;width:1px;height:1px;padding:0;min-height:0}
.js label.pick:focus-within{outline:3px solid var(--fg);outline-offset:2px}
#drop-hint{color:var(--mute)}
body.dragging main{outline:3px dashed var(--accent);outline-offset:4px}
#uploads{list-style:none;padding:0;margin:0 0 12px}
#uploads li{display:grid;grid-template-columns:1fr auto auto;gap:4px 10px;align-items:center;
padding:6px 0;border-bottom:1px solid var(--line)}
#uploads .name{overflow-wrap:anywhere}
#uploads progress{grid-column:1/2;width:100%;height:10px}
#uploads .speed{color:var(--mute);font-size:.9em}
#uploads li[data-state=failed] .speed{color:var(--danger)}
table{width:100%;border-collapse:collapse}
th{text-align:left;font-weight:600;border-bottom:1px solid var(--line)}
th button{background:none;border:none;color:var(--fg);padding:0 4px;font-weight:600}
th[aria-sort=ascending] button::after{content:" \25B2"/""}
th[aria-sort=descending] button::after{content:" \25BC"/""}
td{border-bottom:1px solid var(--line);padding:0 4px;vertical-align:middle}
tbody tr:hover{background:var(--row)}
td.name a{display:flex;align-items:center;min-height:44px;overflow-wrap:anywhere}
td.name .kind{width:1.6em;flex:none}
td.size,td.date{white-space:nowrap;color:var(--mute);font-size:.92em}
td.size{text-align:right}
td.act{white-space:nowrap;text-align:right}
td.act>*{vertical-align:middle}
details.del{display:inline-block}
summary{display:inline-flex;align-items:center;justify-content:center;min-width:44px;padding:0 12px;
border:1px solid var(--danger);border-radius:8px;color:var(--danger);cursor:pointer;list-style:none}
summary::-webkit-details-marker{display:none}
details.del form{display:inline;margin-left:6px}
details.del button{background:var(--danger);border-color:var(--danger);color:var(--bg)}
.zip{margin-right:6px}
.sr{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
figure.qr{margin:16px 0;display:flex;align-items:center;gap:12px;color:var(--mute)}
figure.qr img{width:132px;height:132px;background:#fff;padding:6px;border-radius:6px}
[hidden]{display:none!important}
@media (max-width:640px){.tools>*{flex:1 1 100%}.tools form input[type=text]{flex:1}#drop-hint{display:none}
table,tbody{display:block}thead tr{display:flex;gap:4px}th{border:none}th:last-child{display:none}
tbody tr{display:grid;grid-template-columns:auto 1fr auto;grid-template-areas:"name name act" "size date act";
border-bottom:1px solid var(--line);padding:2px 0}
td{border:none}td.name{grid-area:name}td.size{grid-area:size;text-align:left}td.date{grid-area:date}
td.act{grid-area:act;align-self:center}}
)CSS";

// The script adds what needs one: local times, sorting, the filter, the
// confirmation with the decoded name, uploads with progress (several at once,
// by picker or by dropping files and folders), and the table made anew when
// they are done. Names are only ever set as text, never as markup.
constexpr std::string_view kScript = R"JS(
(function () {
  'use strict';
  var doc = document;
  doc.documentElement.classList.add('js');
  var table = doc.getElementById('entries');
  var collator = new Intl.Collator(undefined, {numeric: true, sensitivity: 'base'});
  var sortKey = 'name', sortDir = 1;

  function human(n) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 || n >= 10 ? Math.round(n) : Math.round(n * 10) / 10) + ' ' + units[i];
  }
  function localTimes(root) {
    root.querySelectorAll('time[datetime]').forEach(function (t) {
      var d = new Date(t.dateTime);
      if (isNaN(d)) return;
      t.textContent = d.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
      t.title = d.toString();
    });
  }
  function rows() { return Array.prototype.slice.call(table.tBodies[0].rows); }
  function compare(a, b) {
    var da = a.dataset.kind === 'dir', db = b.dataset.kind === 'dir';
    if (da !== db) return da ? -1 : 1;
    var c = 0;
    if (sortKey === 'size') c = a.dataset.size - b.dataset.size;
    else if (sortKey === 'date') c = a.dataset.mtime - b.dataset.mtime;
    if (c === 0) c = collator.compare(a.dataset.name, b.dataset.name) ||
        (a.dataset.name < b.dataset.name ? -1 : a.dataset.name > b.dataset.name ? 1 : 0);
    return c * sortDir;
  }
  function sort() {
    var body = table.tBodies[0];
    rows().sort(compare).forEach(function (r) { body.appendChild(r); });
    table.querySelectorAll('th[data-sort]').forEach(function (th) {
      th.setAttribute('aria-sort', th.dataset.sort === sortKey ?
          (sortDir > 0 ? 'ascending' : 'descending') : 'none');
    });
  }
  table.querySelectorAll('th[data-sort] button').forEach(function (b) {
    b.addEventListener('click', function () {
      var key = b.parentNode.dataset.sort;
      if (key === sortKey) sortDir = -sortDir; else { sortKey = key; sortDir = 1; }
      sort();
    });
  });

  var filter = doc.getElementById('filter');
  var shown = doc.getElementById('shown');
  function applyFilter() {
    var q = filter.value.trim().toLowerCase(), all = rows(), n = 0;
    all.forEach(function (r) {
      var hide = q !== '' && r.dataset.name.toLowerCase().indexOf(q) < 0;
      r.hidden = hide;
      if (!hide) n++;
    });
    shown.textContent = q === '' ? '' : n + ' of ' + all.length + ' shown';
  }
  filter.addEventListener('input', applyFilter);

  // Delete: the confirmation names the entry as people read it; the
  // disclosure that does so without script stays shut.
  table.addEventListener('click', function (e) {
    var summary = e.target.closest('details.del > summary');
    if (!summary) return;
    e.preventDefault();
    var row = summary.closest('tr'), name = row.dataset.name;
    var text = row.dataset.kind === 'dir' ?
        'Delete the folder \u201c' + name + '\u201d and everything in it?' :
        'Delete \u201c' + name + '\u201d?';
    if (window.confirm(text)) summary.parentNode.querySelector('form').submit();
  });

  function refresh() {
    fetch(location.href, {cache: 'no-store', credentials: 'same-origin'})
      .then(function (res) { return res.ok ? res.text() : Promise.reject(res.status); })
      .then(function (html) {
        var fresh = new DOMParser().parseFromString(html, 'text/html').getElementById('entries');
        if (!fresh) return;
        table.replaceChild(doc.importNode(fresh.tBodies[0], true), table.tBodies[0]);
        localTimes(table);
        sort();
        applyFilter();
        doc.dispatchEvent(new CustomEvent('listing-refreshed'));
      })
      .catch(function () {});
  }

  var upload = doc.getElementById('upload');
  if (upload) {
    var list = doc.getElementById('uploads');
    var queue = [], running = 0, MAX = 3;
    var item = function (file, path) {
      var li = doc.createElement('li');
      var name = doc.createElement('span');
      name.className = 'name';
      name.textContent = path || file.name;
      var speed = doc.createElement('span');
      speed.className = 'speed';
      speed.textContent = 'waiting';
      var cancel = doc.createElement('button');
      cancel.type = 'button';
      cancel.className = 'quiet';
      cancel.textContent = 'Cancel';
      cancel.setAttribute('aria-label', 'Cancel upload of ' + (path || file.name));
      var bar = doc.createElement('progress');
      bar.max = file.size || 1;
      bar.value = 0;
      bar.setAttribute('aria-label', 'Progress of ' + (path || file.name));
      li.append(name, speed, cancel, bar);
      li.dataset.state = 'waiting';
      list.appendChild(li);
      var it = {file: file, path: path, li: li, bar: bar, speed: speed, cancel: cancel, xhr: null};
      cancel.addEventListener('click', function () {
        if (it.xhr) { it.xhr.abort(); return; }
        var at = queue.indexOf(it);
        if (at >= 0) { queue.splice(at, 1); finish(it, 'cancelled', 'cancelled'); }
      });
      return it;
    };
    var finish = function (it, state, text) {
      if (it.li.dataset.state !== 'waiting' && it.li.dataset.state !== 'sending') return;
      if (it.xhr) running--;
      it.xhr = null;
      it.li.dataset.state = state;
      it.speed.textContent = text;
      it.cancel.hidden = true;
      if (state === 'done') it.bar.value = it.bar.max;
      pump();
    };
    var start = function (it) {
      running++;
      var xhr = new XMLHttpRequest(), t0 = performance.now(), shownName = it.path || it.file.name;
      it.xhr = xhr;
      it.li.dataset.state = 'sending';
      var form = new FormData();
      if (it.path) form.append('path', it.path);
      form.append('file', it.file, it.file.name);
      xhr.upload.addEventListener('progress', function (e) {
        if (!e.lengthComputable) return;
        it.bar.max = e.total;
        it.bar.value = e.loaded;
        var secs = (performance.now() - t0) / 1000;
        it.speed.textContent = Math.round(100 * e.loaded / e.total) + '% \u00b7 ' +
            (secs > 0 ? human(e.loaded / secs) + '/s' : '');
        doc.dispatchEvent(new CustomEvent('upload-progress',
            {detail: {name: shownName, loaded: e.loaded, total: e.total}}));
      });
      xhr.addEventListener('load', function () {
        if (xhr.status >= 200 && xhr.status < 400) finish(it, 'done', 'done');
        else finish(it, 'failed', (xhr.responseText || '').trim() || 'failed: ' + xhr.status);
      });
      xhr.addEventListener('error', function () { finish(it, 'failed', 'failed: connection lost'); });
      xhr.addEventListener('abort', function () { finish(it, 'cancelled', 'cancelled'); });
      xhr.open('POST', './__upload__');
      xhr.send(form);
    };
    var pump = function () {
      while (running < MAX && queue.length) start(queue.shift());
      if (running === 0 && queue.length === 0) refresh();
    };
    var enqueue = function (files) {
      files.forEach(function (f) { queue.push(item(f.file, f.path)); });
      pump();
    };
    var picked = function (input, withPaths) {
      var files = Array.prototype.map.call(input.files, function (f) {
        return {file: f, path: withPaths ? f.webkitRelativePath : ''};
      });
      input.value = '';
      if (files.length) enqueue(files);
    };
    var files = doc.getElementById('files'), folder = doc.getElementById('folder');
    files.required = false;
    files.addEventListener('change', function () { picked(files, false); });
    folder.addEventListener('change', function () { picked(folder, true); });
    upload.addEventListener('submit', function (e) { e.preventDefault(); });

    // Dropped folders are walked for their files, each keeping its path.
    var walk = function (entry, prefix, out) {
      return new Promise(function (resolve) {
        if (entry.isFile) {
          entry.file(function (f) {
            out.push({file: f, path: prefix ? prefix + f.name : ''});
            resolve();
          }, function () { resolve(); });
        } else if (entry.isDirectory) {
          var reader = entry.createReader(), here = prefix + entry.name + '/';
          var more = function () {
            reader.readEntries(function (batch) {
              if (!batch.length) { resolve(); return; }
              batch.reduce(function (p, e) { return p.then(function () { return walk(e, here, out); }); },
                  Promise.resolve()).then(more);
            }, function () { resolve(); });
          };
          more();
        } else resolve();
      });
    };
    var depth = 0;
    doc.addEventListener('dragenter', function (e) {
      if (e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0) {
        depth++;
        doc.body.classList.add('dragging');
      }
    });
    doc.addEventListener('dragleave', function () {
      if (depth > 0 && --depth === 0) doc.body.classList.remove('dragging');
    });
    doc.addEventListener('dragover', function (e) { e.preventDefault(); });
    doc.addEventListener('drop', function (e) {
      e.preventDefault();
      depth = 0;
      doc.body.classList.remove('dragging');
      var items = e.dataTransfer ? e.dataTransfer.items : null, out = [], walks = [];
      if (items && items.length && items[0].webkitGetAsEntry) {
        Array.prototype.forEach.call(items, function (i) {
          var entry = i.kind === 'file' ? i.webkitGetAsEntry() : null;
          if (entry) walks.push(walk(entry, '', out));
        });
      } else if (e.dataTransfer) {
        Array.prototype.forEach.call(e.dataTransfer.files, function (f) { out.push({file: f, path: ''}); });
      }
      Promise.all(walks).then(function () { if (out.length) enqueue(out); });
    });
  }

  localTimes(doc);
  sort();
})();
)JS";

// Standard base64 with padding, on one line without breaks, as both a policy hash and a data:
// address need it. It encodes the whole input in a single call.
std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: a 32-byte digest gives 4 * ((32 + 2) / 3)
  // = 44. EVP_EncodeBlock also writes a closing NUL after them, which lands on the string's own
  // terminator and so needs no extra room here.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  // The returned length leaves out the closing NUL. A negative result gives an empty string
  // instead of a huge size from the cast.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// sourceHash is the policy's source expression that allows exactly text.
std::string sourceHash(std::string_view text) {
  // EVP_MAX_MD_SIZE is room for the largest digest the library makes; for SHA-256 the call sets
  // len to 32, and only those bytes are encoded below.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::EVP_Digest(text.data(), text.size(), md, &len, ::EVP_sha256(), nullptr);
  // The single quotes are part of the policy's syntax; without them a browser would not read the
  // expression as a hash. 32 bytes make 44 characters here, the last of them one "=" of padding.
  return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(md), len)) + "'";
}

// breadcrumb appends the links from the root down to the folder at path,
// the last marked as the current page.
void appendBreadcrumb(std::string& out, std::string_view path) {
  // The root link is written whatever the path, and the loop then starts at 1 to step over the
  // leading slash, so path has to begin with "/". For "/a/b/" the links are "/", "/a/" and
  // "/a/b/", and the last one gets aria-current.
  out += "<nav aria-label=\"Breadcrumb\"><ol><li><a href=\"/\"";
  if (path == "/") out += " aria-current=\"page\"";
  out += ">Home</a></li>";
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    // A last element without a closing slash ends where the path ends: in "/a/b" the element "b"
    // starts at 3 and slash becomes 4, the size.
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    // Each link keeps its closing slash when the path has one, so that the relative addresses in
    // the page it leads to resolve inside that folder. The size check covers the last element of a
    // path without one, where slash is already the size: "/a/b" stays "/a/b".
    const std::string_view upTo = path.substr(0, slash + 1 <= path.size() ? slash + 1 : slash);
    // A doubled slash gives an empty element, which gets no link. It still counts in the links
    // after it: in "/a//b/" the link for "b" is "/a//b/".
    if (!element.empty()) {
      out += "<li><a href=\"";
      // The URL encoding comes first and the HTML escaping last, since the browser undoes them in
      // the opposite order. The other way round, the characters of the HTML entities would
      // themselves be encoded as part of the address.
      out += httpd::EscapeHtml(httpd::EscapePath(upTo));
      out += '"';
      if (slash + 1 >= path.size()) out += " aria-current=\"page\"";
      out += '>';
      out += httpd::EscapeHtml(element);
      out += "</a></li>";
    }
    // This steps over the slash just found. After the last element start is at or past the size,
    // which ends the loop.
    start = slash + 1;
  }
  out += "</ol></nav>";
}

// folderName is the last element of a directory's URL path, "/" for the root.
std::string_view folderName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/music/" has become "/music" by now, so slash is 0 and the name is "music". In a path without
  // any slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole path. The root
  // keeps its one slash, leaves an empty name and so comes out as "/".
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  return name.empty() ? std::string_view("/") : name;
}

// Appends the controls above the table. The script uses the filter and shown elements without
// testing for them, so both are written whatever the controls say; without them it would stop
// before it sorts the table. The upload form may be absent, as the script tests for it first.
void appendTools(std::string& out, const PageControls& controls) {
  out += "<div class=\"tools\">";
  if (controls.upload) {
    // Both forms post multipart data to the same address and differ by field name: "file" for
    // uploads, "mkdir" for a new folder. Without script the required file picker and the submit
    // button do the work. With it the button is hidden, required is switched off, and picked files
    // are sent one request each. The folder picker has no name, so a plain submit sends nothing
    // from it; only the script reads it.
    out +=
        "<form id=\"upload\" method=\"post\" enctype=\"multipart/form-data\" "
        "action=\"./__upload__\">"
        "<label class=\"pick\">Upload files <input type=\"file\" id=\"files\" name=\"file\" "
        "multiple "
        "required></label>"
        "<label class=\"pick js-only\">Upload a folder <input type=\"file\" id=\"folder\" "
        "webkitdirectory multiple></label>"
        "<button type=\"submit\" class=\"no-js\">Upload</button>"
        "<span id=\"drop-hint\" class=\"js-only\">or drop files and folders here</span>"
        "</form>"
        "<form id=\"mkdir\" method=\"post\" enctype=\"multipart/form-data\" "
        "action=\"./__upload__\">"
        "<input type=\"text\" name=\"mkdir\" required aria-label=\"New folder name\" "
        "placeholder=\"New folder name\" autocomplete=\"off\">"
        "<button type=\"submit\">New folder</button></form>";
  }
  out +=
      "<a class=\"button quiet\" href=\"./?download=zip\">Download as zip</a>"
      "<input type=\"search\" id=\"filter\" class=\"js-only\" aria-label=\"Filter by name\" "
      "placeholder=\"Filter\">"
      "<span id=\"shown\" role=\"status\"></span>"
      "</div>";
  // The list starts empty and the script adds one item per upload. It looks the list up only when
  // the upload form exists, so both depend on the same flag.
  if (controls.upload) out += "<ul id=\"uploads\" aria-label=\"Uploads\"></ul>";
}

// Appends everything up to and including the opening tbody tag. The rows follow directly, and
// appendTail closes the body, the table and the main element that are left open here.
void appendHead(std::string& out, std::string_view path, const PageControls& controls) {
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out += httpd::EscapeHtml(folderName(path));
  out += " \xE2\x80\x94 tallowbin</title><style>";
  // The text goes between the tags with nothing added. Even the newline that starts the raw
  // literal is part of what sourceHash hashes, so one extra character here would make the browser
  // drop the whole style. As it is not escaped, the constant must not contain a closing style tag.
  out += kStyle;
  out += "</style></head><body><header>";
  appendBreadcrumb(out, path);
  out += "<h1>";
  out += httpd::EscapeHtml(folderName(path));
  out += "</h1></header><main>";
  appendTools(out, controls);
  // The data-sort values are the keys that the script's compare function knows. The marked column,
  // name ascending, matches the script's starting sort order. The id is also how a refresh finds
  // the new table in the page it has fetched again.
  out +=
      "<table id=\"entries\"><thead><tr>"
      "<th data-sort=\"name\" aria-sort=\"ascending\"><button type=\"button\">Name</button></th>"
      "<th data-sort=\"size\" aria-sort=\"none\"><button type=\"button\">Size</button></th>"
      "<th data-sort=\"date\" class=\"date\" aria-sort=\"none\"><button "
      "type=\"button\">Modified</button></th>"
      "<th><span class=\"sr\">Actions</span></th></tr></thead><tbody>\n";
}

void appendTail(std::string& out, std::string_view path, const RichPageOptions& options) {
  out += "</tbody></table>";
  // An unset function means no QR code, and so does an empty result, which lets the function
  // decline for a single page.
  if (options.qrSvg) {
    const std::string svg = options.qrSvg(httpd::EscapePath(path));
    if (!svg.empty()) {
      out +=
          "<figure class=\"qr\"><img alt=\"QR code of this page's address\" "
          "src=\"data:image/svg+xml;base64,";
      // Base64 has no quotes or angle brackets, so the SVG can stand in the attribute without
      // escaping. The policy's img-src data: is what lets the browser load it.
      out += base64(svg);
      out += "\"><figcaption>Open this folder on a phone</figcaption></figure>";
    }
  }
  // The script comes last because it runs as soon as it is parsed and looks up the table, the
  // filter and the upload form at once. Like the style it is written exactly as hashed and must
  // not contain its own closing tag.
  out += "</main><script>";
  out += kScript;
  out += "</script></body></html>\n";
}

// The word goes into data-kind, where the script compares it with "dir" to keep folders first and
// to word the delete question. isDir is asked first, so an entry listed as a directory is "dir"
// even if its attributes are unknown or its mode says something else.
const char* kindOf(const httpd::ListedEntry& e) {
  if (e.isDir) return "dir";
  // The mode means nothing when the attributes are not known, so it is not looked at.
  if (!e.attrs.known) return "other";
  if (S_ISLNK(e.attrs.mode)) return "link";
  if (S_ISREG(e.attrs.mode)) return "file";
  return "other";
}

// Appends one table row with four cells in the order of the head's columns. The data attributes
// hold raw values for the script, which sorts, filters and asks about deletes by them and not by
// the visible text.
void appendRow(std::string& out, const httpd::ListedEntry& e, const PageControls& controls) {
  const std::string name = httpd::EscapeHtml(e.name);
  const char* kind = kindOf(e);
  const bool sized = e.attrs.known && !e.isDir;
  const std::uint64_t size = sized ? e.attrs.size : 0;
  const std::time_t mtime = static_cast<std::time_t>(e.attrs.mtime);
  out += "<tr data-name=\"";
  out += name;
  out += "\" data-kind=\"";
  out += kind;
  out += "\" data-size=\"";
  // Directories and entries of unknown size get -1, which sorts below an empty file's 0 and keeps
  // the attribute a number for the script's subtraction. Their size cell stays blank.
  out += std::to_string(sized ? static_cast<long long>(size) : -1);
  out += "\" data-mtime=\"";
  out += std::to_string(static_cast<long long>(mtime));
  out += "\"><td class=\"name\"><a href=\"";
  // The address is written as it comes, so it has to arrive already encoded for an attribute. The
  // zip link below adds a query to the same text, so a directory's address must not carry one of
  // its own.
  out += e.href;
  out += "\"><span class=\"kind\" aria-hidden=\"true\">";
  // The symbols are a folder, a hooked arrow for a link and a sheet of paper for the rest. kind is
  // a plain pointer, so the string_view makes this a comparison of text and not of addresses.
  out += e.isDir                            ? "\xF0\x9F\x93\x81"
         : kind == std::string_view("link") ? "\xE2\x86\xAA"
                                            : "\xF0\x9F\x93\x84";
  out += "</span>";
  out += name;
  if (e.isDir) out += "/";
  out += "</a></td><td class=\"size\"";
  // The cell shows the rounded size and its title the exact one: 1536 gives "1.5 KiB" with "1536
  // bytes". The td tag is still open at this point, and each branch has to close it.
  if (sized) {
    out += " title=\"";
    out += std::to_string(size);
    out += size == 1 ? " byte\">" : " bytes\">";
    out += humanSize(size);
  } else {
    out += '>';
  }
  out += "</td><td class=\"date\">";
  if (e.attrs.known) {
    // The full stamp goes into datetime, from which the script makes the visitor's local time.
    // Without script the text is cut from it by position: for "2026-01-02T10:04:05Z" characters 0
    // to 9 are the date and 11 to 15 are "10:04", giving "2026-01-02 10:04 UTC".
    const std::string stamp = utcStamp(mtime);
    out += "<time datetime=\"";
    out += stamp;
    out += "\">";
    out += stamp.substr(0, 10);
    out += ' ';
    out += stamp.substr(11, 5);
    out += " UTC</time>";
  }
  out += "</td><td class=\"act\">";
  // The entry's own name in the link, without the directory's "/": a
  // delete of "sub//__delete__" would go through a redirect first.
  std::string target = httpd::EscapeHtml(httpd::ListingHref(std::string(e.name)));
  if (e.isDir) {
    out += "<a class=\"button quiet zip\" href=\"";
    out += e.href;
    out += "?download=zip\" aria-label=\"Download ";
    out += name;
    out += " as zip\">zip</a>";
  }
  // Without script the summary opens to show a button that names the entry. With it, a click on
  // the summary is caught, the question is asked, and the form found inside the same details
  // element is submitted, so the form has to stay in there. It has no fields; the cookie set by
  // richPage travels with the request.
  if (controls.del) {
    out += "<details class=\"del\"><summary aria-label=\"Delete ";
    out += name;
    out += "\">Delete</summary><form method=\"post\" action=\"";
    out += target;
    out += '/';
    out += kDeleteMarker;
    out += "\"><button type=\"submit\">Delete \xE2\x80\x9C";
    out += name;
    out += "\xE2\x80\x9D</button></form></details>";
  }
  out += "</td></tr>\n";
}

}  // namespace

// Divides by 1024 until the number is below 1024, counting the steps as the index of the unit.
std::string humanSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double n = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second condition keeps the index inside the table. The largest 64-bit count needs six
  // divisions and comes out as "16 EiB", the last unit.
  while (n >= 1024 && unit + 1 < std::size(kUnits)) {
    n /= 1024;
    ++unit;
  }
  char buf[32];
  // Plain bytes are printed from the integer, without a decimal: 999 gives "999 B".
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (n < 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f %s", n, kUnits[unit]);
  }
  return buf;
}

// The stamp is in UTC whatever the server's time zone; 0 gives "1970-01-01T00:00:00Z". appendRow
// cuts date and time out of it by position and the script parses it as a date, so the layout is
// not free to change.
std::string utcStamp(std::time_t t) {
  // The structure starts zeroed, so strftime has defined values to read even if the conversion
  // fails. gmtime_r fills this local copy and not a buffer shared between threads.
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Everything is forbidden first and then opened one use at a time: connect-src for the script's
// uploads and its refresh, img-src data: for the QR code, form-action for the upload, folder and
// delete forms. The hashes are computed from the constants on each call, so an edit to the style
// or the script needs no change here.
std::string richPagePolicy() {
  return "default-src 'none'; script-src " + sourceHash(kScript) + "; style-src " +
         sourceHash(kStyle) +
         "; img-src data:; connect-src 'self'; form-action 'self'; base-uri 'none'; "
         "frame-ancestors 'none'";
}

// The header fields are made once, here, while the two callbacks build their text anew on each
// call.
httpd::DirectoryPage richPage(const PageCookie& cookie, const RichPageOptions& options) {
  httpd::DirectoryPage page;
  page.fields.emplace_back("Set-Cookie", cookie.SetCookie());
  page.fields.emplace_back("Content-Security-Policy", richPagePolicy());
  page.fields.emplace_back("X-Content-Type-Options", "nosniff");
  // The options are copied once and both callbacks share ownership of the copy, so they keep
  // working after the caller's object is gone and agree on which controls to show.
  auto shared = std::make_shared<const RichPageOptions>(options);
  page.frame = [shared](std::string_view path, std::string& before, std::string& after) {
    // The helpers only append, so whatever the strings held before has to go first. The row
    // callback below does not clear its string, since rows add up in it.
    before.clear();
    after.clear();
    appendHead(before, path, shared->controls);
    appendTail(after, path, *shared);
  };
  page.entryLine = [shared](std::string& out, const httpd::ListedEntry& e) {
    appendRow(out, e, shared->controls);
  };
  return page;
}

}  // namespace tallowbin
