// A release folder on a web server, as the release step writes it, and findUpdate: what its
// `latest` says against the running program's file version.
#include "host_internal.h"

#include "signature.h"
#include "text.h"

namespace updater {

using namespace internal;

namespace internal {

namespace {

using Outcome = FindResult::Outcome;

// The most a `latest` may hold: one version and its line end.
constexpr std::uint64_t kLatestLimit = 64;

// Keeps what a small answer's body holds, up to a limit.
class SmallBody : public HttpReceiver {
 public:
  bool begin(std::uint64_t, std::optional<std::uint64_t>) override {
    text.clear();
    return true;
  }
  bool take(std::string_view bytes) override {
    text += bytes;
    return text.size() <= kLatestLimit;
  }
  std::string text;
};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<std::uint64_t> versionNumber(std::wstring_view text) {
  std::uint64_t version = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != L'.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= L'0' && text[digits] <= L'9') {
      value = value * 10 + static_cast<std::uint64_t>(text[digits] - L'0');
      ++digits;
    }
    if (digits == 0 || value > 0xffff) return std::nullopt;
    text.remove_prefix(digits);
    version = (version << 16) | value;
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

std::optional<std::uint64_t> latestVersion(std::string_view body) {
  if (body.ends_with("\r\n")) {
    body.remove_suffix(2);
  } else if (body.ends_with('\n')) {
    body.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  std::wstring text;
  for (char c : body) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return versionNumber(text);
}

std::wstring releaseUrl(std::wstring_view baseUrl, std::wstring_view version, std::wstring_view relativePath) {
  std::wstring url(baseUrl);
  while (url.ends_with(L'/')) url.pop_back();
  url += L'/';
  url += version;
  for (size_t start = 0; start < relativePath.size();) {
    size_t end = relativePath.find(L'\\', start);
    if (end == std::wstring_view::npos) end = relativePath.size();
    url += L'/';
    for (unsigned char c : toUtf8(relativePath.substr(start, end - start))) {
      if (isUnreserved(c)) {
        url += static_cast<wchar_t>(c);
      } else {
        url += L'%';
        url += L"0123456789ABCDEF"[c >> 4];
        url += L"0123456789ABCDEF"[c & 15];
      }
    }
    start = end + 1;
  }
  return url;
}

std::optional<std::uint64_t> contentRangeStart(std::wstring_view contentRange) {
  constexpr std::wstring_view kUnit = L"bytes ";
  if (!contentRange.starts_with(kUnit)) return std::nullopt;
  contentRange.remove_prefix(kUnit.size());
  std::uint64_t start = 0;
  size_t digits = 0;
  for (; digits < contentRange.size() && digits < 19 && contentRange[digits] >= L'0' && contentRange[digits] <= L'9';
       ++digits) {
    start = start * 10 + static_cast<std::uint64_t>(contentRange[digits] - L'0');
  }
  if (digits == 0 || digits >= contentRange.size() || contentRange[digits] != L'-') return std::nullopt;
  return start;
}

std::wstring refusedBaseUrl(std::wstring_view baseUrl, const DownloadOptions& options) {
  const auto startsWith = [&](std::wstring_view scheme) { return equalIgnoringCase(baseUrl.substr(0, scheme.size()), scheme); };
  if (startsWith(L"https://")) return {};
  if (startsWith(L"http://")) {
    if (options.allowPlainHttp) return {};
    return L"plain http is not allowed for " + std::wstring(baseUrl) +
           L" (an unsigned application has nothing but HTTPS to trust a download by): use https, or set "
           L"DownloadOptions::allowPlainHttp";
  }
  return L"not an http or https URL: " + std::wstring(baseUrl);
}

std::uint64_t runningVersion() {
  const HMODULE program = GetModuleHandleW(nullptr);
  const HRSRC resource = FindResourceW(program, MAKEINTRESOURCEW(1), RT_VERSION);
  const HGLOBAL loaded = resource != nullptr ? LoadResource(program, resource) : nullptr;
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return 0;
  return fixedFileVersion(std::string_view(bytes, SizeofResource(program, resource))).value_or(0);
}

}  // namespace internal

FindResult findUpdate(const std::wstring& baseUrl, const DownloadOptions& options) {
  FindResult result;
  result.url = releaseUrl(baseUrl, L"latest", L"");
  if (std::wstring refused = refusedBaseUrl(baseUrl, options); !refused.empty()) {
    result.outcome = Outcome::Untrusted;
    result.error = L"No update was looked for: " + refused + L".";
    return result;
  }
  HttpSession session;
  SmallBody body;
  const HttpAnswer answer = session.get(result.url, 0, body);
  switch (answer.kind) {
    case HttpAnswer::Kind::Received: break;
    case HttpAnswer::Kind::Untrusted: result.outcome = Outcome::Untrusted; break;
    case HttpAnswer::Kind::Status:
      result.outcome = Outcome::ServerError;
      result.status = answer.status;
      break;
    case HttpAnswer::Kind::Stopped: result.outcome = Outcome::BadAnswer; break;
    case HttpAnswer::Kind::NoNetwork:
    case HttpAnswer::Kind::Cut: result.outcome = Outcome::NoNetwork; break;
  }
  if (answer.kind != HttpAnswer::Kind::Received) {
    result.error = L"No update could be looked for: " +
                   (answer.kind == HttpAnswer::Kind::Stopped ? result.url + L" holds more than a version" : answer.error) + L".";
    return result;
  }
  const std::optional<std::uint64_t> latest = latestVersion(body.text);
  if (!latest) {
    result.outcome = Outcome::BadAnswer;
    result.error = L"No update could be looked for: " + result.url + L" does not hold one version a.b.c.d and a line feed.";
    return result;
  }
  // A version no newer than the running one is never offered.
  result.version = versionText(*latest);
  result.outcome = *latest > runningVersion() ? Outcome::Newer : Outcome::Newest;
  return result;
}

const wchar_t* name(FindResult::Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Newer: return L"Newer";
    case Outcome::Newest: return L"Newest";
    case Outcome::NoNetwork: return L"NoNetwork";
    case Outcome::ServerError: return L"ServerError";
    case Outcome::BadAnswer: return L"BadAnswer";
    case Outcome::Untrusted: return L"Untrusted";
  }
  return L"?";
}

}  // namespace updater
