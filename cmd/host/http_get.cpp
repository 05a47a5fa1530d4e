// HTTP and HTTPS requests through WinHTTP, the system's client, loaded from the system folder at
// the first request: an application that downloads by its own means loads nothing more. The
// system's proxy settings and certificate checks apply; a redirect is followed within the same
// scheme or to https, never from https to http.
#include "host_internal.h"

#include <winhttp.h>

#include "error.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

struct WinHttpFunctions {
  HMODULE module = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpCrackUrl) crackUrl = nullptr;
  decltype(&WinHttpConnect) connect = nullptr;
  decltype(&WinHttpOpenRequest) openRequest = nullptr;
  decltype(&WinHttpSetOption) setOption = nullptr;
  decltype(&WinHttpSetTimeouts) setTimeouts = nullptr;
  decltype(&WinHttpAddRequestHeaders) addHeaders = nullptr;
  decltype(&WinHttpSendRequest) send = nullptr;
  decltype(&WinHttpReceiveResponse) receive = nullptr;
  decltype(&WinHttpQueryHeaders) queryHeaders = nullptr;
  decltype(&WinHttpReadData) read = nullptr;
  decltype(&WinHttpCloseHandle) close = nullptr;
};

// Loaded once, when the first request is made; null where the system has no WinHTTP.
const WinHttpFunctions* winHttp() {
  static const WinHttpFunctions loaded = [] {
    WinHttpFunctions found;
    found.module = loadSystemLibrary(L"winhttp.dll");
    if (found.module == nullptr) return found;
    lookUp(found.module, "WinHttpOpen", found.open);
    lookUp(found.module, "WinHttpCrackUrl", found.crackUrl);
    lookUp(found.module, "WinHttpConnect", found.connect);
    lookUp(found.module, "WinHttpOpenRequest", found.openRequest);
    lookUp(found.module, "WinHttpSetOption", found.setOption);
    lookUp(found.module, "WinHttpSetTimeouts", found.setTimeouts);
    lookUp(found.module, "WinHttpAddRequestHeaders", found.addHeaders);
    lookUp(found.module, "WinHttpSendRequest", found.send);
    lookUp(found.module, "WinHttpReceiveResponse", found.receive);
    lookUp(found.module, "WinHttpQueryHeaders", found.queryHeaders);
    lookUp(found.module, "WinHttpReadData", found.read);
    lookUp(found.module, "WinHttpCloseHandle", found.close);
    const bool complete = found.open && found.crackUrl && found.connect && found.openRequest && found.setOption &&
                          found.setTimeouts && found.addHeaders && found.send && found.receive && found.queryHeaders &&
                          found.read && found.close;
    if (!complete) found.module = nullptr;
    return found;
  }();
  return loaded.module != nullptr ? &loaded : nullptr;
}

// How long a step may take before the transfer counts as broken: resolving and connecting,
// sending, and waiting for the next bytes.
constexpr int kConnectMilliseconds = 15000;
constexpr int kTransferMilliseconds = 30000;

// A header's text; "" where the answer has none.
std::wstring header(HINTERNET request, DWORD query) {
  std::wstring text(256, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (winHttp()->queryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      text.resize(size / sizeof(wchar_t));
      return text;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    text.resize(size / sizeof(wchar_t) + 1);  // the size it needs, in bytes
  }
  return {};
}

std::optional<std::uint64_t> number(std::wstring_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

// WinHTTP's text for `code`, or a short one of the kit's where the system has none (Wine's
// winhttp.dll carries no message table).
std::wstring winHttpMessage(DWORD code) {
  const std::wstring text = moduleMessage(winHttp()->module, code);
  if (!text.starts_with(L"winapi error")) return text;
  const struct {
    DWORD code;
    const wchar_t* text;
  } known[] = {
      {ERROR_WINHTTP_TIMEOUT, L"The operation timed out"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, L"The server name could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, L"A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, L"The connection with the server was reset or ended"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, L"The server response could not be parsed"},
      {ERROR_WINHTTP_SECURE_FAILURE, L"The server's certificate failed the system's checks"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, L"A secure connection could not be made (certificate or protocol)"},
      {ERROR_WINHTTP_REDIRECT_FAILED, L"The redirection failed"},
  };
  for (const auto& each : known) {
    if (each.code == code) return std::wstring(each.text) + L" (" + decimal(code) + L")";
  }
  return text;
}

// The answer for a request that failed with `code` before a body came.
HttpAnswer failure(DWORD code, const std::wstring& url) {
  const std::wstring why = url + L": " + winHttpMessage(code);
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return {HttpAnswer::Kind::Untrusted, 0, L"the server's certificate is not trusted: " + why};
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return {HttpAnswer::Kind::Untrusted, 0, L"a redirect from https to http is not followed: " + why};
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return {HttpAnswer::Kind::NoNetwork, 0, L"not a URL the kit can ask: " + why};
    default:
      return {HttpAnswer::Kind::NoNetwork, 0, L"the server could not be reached: " + why};
  }
}

}  // namespace

void InternetHandle::reset(void* handle) {
  if (handle_ != nullptr) winHttp()->close(handle_);
  handle_ = handle;
}

HttpSession::HttpSession() {
  if (winHttp() == nullptr) return;
  // The system's proxy settings, as Windows 8.1 and later resolve them; the configured one before.
  session_.reset(winHttp()->open(L"quillmere-updater-kit", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session_.valid()) {
    session_.reset(winHttp()->open(L"quillmere-updater-kit", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (session_.valid()) {
    winHttp()->setTimeouts(session_.get(), kConnectMilliseconds, kConnectMilliseconds, kTransferMilliseconds,
                           kTransferMilliseconds);
  }
}

HttpAnswer HttpSession::get(const std::wstring& url, std::uint64_t from, HttpReceiver& receiver, bool head) {
  if (!session_.valid()) {
    return {HttpAnswer::Kind::NoNetwork, 0, L"the system's HTTP client (winhttp.dll) cannot be used for " + url};
  }
  const WinHttpFunctions& http = *winHttp();
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!http.crackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failure(GetLastError(), url);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                            std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (host != host_ || parts.nPort != port_) {
    connection_.reset(http.connect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection_.valid()) return failure(GetLastError(), url);
    host_ = host;
    port_ = parts.nPort;
  }
  const InternetHandle request(http.openRequest(connection_.get(), head ? L"HEAD" : L"GET", path.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.valid()) return failure(GetLastError(), url);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  http.setOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  if (from > 0) {
    const std::wstring range = L"Range: bytes=" + decimal(static_cast<std::int64_t>(from)) + L"-";
    http.addHeaders(request.get(), range.c_str(), static_cast<DWORD>(range.size()), WINHTTP_ADDREQ_FLAG_ADD);
  }
  if (!http.send(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !http.receive(request.get(), nullptr)) {
    return failure(GetLastError(), url);
  }
  DWORD status = 0, size = sizeof(status);
  http.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                    &status, &size, WINHTTP_NO_HEADER_INDEX);
  const std::wstring location = header(request.get(), WINHTTP_QUERY_LOCATION);
  if (status >= 300 && status < 400 && secure && location.starts_with(L"http:")) {
    return {HttpAnswer::Kind::Untrusted, status, L"a redirect from https to http is not followed: " + url + L" to " + location};
  }
  if (status != HTTP_STATUS_OK && status != HTTP_STATUS_PARTIAL_CONTENT) {
    return {HttpAnswer::Kind::Status, status, L"the server answered " + decimal(status) + L" for " + url};
  }
  // Where the body starts: a range the server honoured, or the whole resource.
  std::uint64_t start = 0;
  if (status == HTTP_STATUS_PARTIAL_CONTENT) {
    const std::optional<std::uint64_t> ranged = contentRangeStart(header(request.get(), WINHTTP_QUERY_CONTENT_RANGE));
    if (!ranged) return {HttpAnswer::Kind::Status, status, L"the server answered a range it did not name for " + url};
    start = *ranged;
  }
  const std::optional<std::uint64_t> length = number(header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH));
  if (!receiver.begin(start, length)) return {HttpAnswer::Kind::Stopped, status, {}};
  if (head) return {HttpAnswer::Kind::Received, status, {}};
  std::uint64_t received = 0;
  for (DWORD read = 0;; received += read) {
    if (!http.read(request.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &read)) {
      return {HttpAnswer::Kind::Cut, status, L"the transfer broke off: " + url + L": " + winHttpMessage(GetLastError())};
    }
    if (read == 0) break;
    if (!receiver.take(std::string_view(buffer_.data(), read))) return {HttpAnswer::Kind::Stopped, status, {}};
  }
  if (length && received < *length) return {HttpAnswer::Kind::Cut, status, L"the transfer broke off: " + url};
  return {HttpAnswer::Kind::Received, status, {}};
}

}  // namespace updater::internal
