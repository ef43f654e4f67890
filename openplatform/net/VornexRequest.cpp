/*
 * Carries one request from its parameters to the delegate's callbacks. connect() has
 * buildRequest() put the parameters into a query, a form body or a multipart body, and start()
 * hands the result to the HTTP client with a set of event closures. Those closures lead to
 * onResponse, onData, onFinished and onFailed, which gather the reply in responseText_, and
 * handleResponseData() parses it for the delegate. The counter exchange_ ties this together:
 * starting, cancelling, finishing and failing each raise it, and an event that holds an older
 * number is dropped.
 */
#include "openplatform/net/VornexRequest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>

#include "openplatform/net/OpenPlatformSettings.h"
#include "openplatform/net/ReplyText.h"
#include "openplatform/net/UrlEscaping.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/image/Image.h"
#include "platform/text/Ascii.h"

namespace openplatform {
namespace {

constexpr double kJpegQuality = 0.4;

// A value that percentEscape cannot escape becomes empty, so its pair is still written, as "key=".
std::string escapedOrEmpty(const std::string& value) { return percentEscape(value).value_or(std::string()); }

std::string joinPairs(const Params& params) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : params) {
    const std::string* text = value.text();
    // Skipped before `first` is touched, so a left-out value leaves no stray "&": a=1, a picture,
    // then b=2 gives "a=1&b=2".
    if (!text) continue;
    if (!first) out += '&';
    first = false;
    out += key;
    out += '=';
    out += escapedOrEmpty(*text);
  }
  return out;
}

// A quote would end the quoted name early, and a line break would end the header line itself.
bool breaksPartHeader(std::string_view s) { return s.find_first_of("\"\r\n") != std::string_view::npos; }

bool contains(std::string_view hay, std::string_view needle) {
  // The search goes by length, so zero bytes inside picture data do not stop it.
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}
bool contains(const Bytes& hay, std::string_view needle) {
  return contains(std::string_view(reinterpret_cast<const char*>(hay.data()), hay.size()), needle);
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Replaces every entry of that name, whatever its case, so the last call wins: setting
// "user-agent" removes an earlier "User-Agent".
void setHeader(platform::HttpHeaders& headers, const std::string& name, const std::string& value) {
  const std::string lower = platform::lowercased(name);
  std::erase_if(headers, [&](const auto& h) { return platform::lowercased(h.first) == lower; });
  headers.emplace_back(name, value);
}

}  // namespace

std::shared_ptr<VornexRequest> VornexRequest::getRequestWithParams(const std::optional<Params>& params,
                                                                   std::string httpMethod,
                                                                   std::weak_ptr<VornexRequestDelegate> delegate,
                                                                   std::string requestURL) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, because connect() and start() call shared_from_this().
  std::shared_ptr<VornexRequest> r(new VornexRequest());
  r->delegate_ = std::move(delegate);
  r->url_ = std::move(requestURL);
  r->httpMethod_ = std::move(httpMethod);
  if (params) r->params_ = *params;
  return r;
}

std::string VornexRequest::serializeURL(std::string_view url, const Params& params, std::string_view httpMethod) {
  std::string out(url);
  out += url.find('?') != std::string_view::npos ? '&' : '?';
  out += joinPairs(params);
  return out;
}

std::string VornexRequest::formBody(const Params& params) { return joinPairs(params); }

std::optional<MultipartBody> VornexRequest::multipartBody(const Params& params, std::string* whyNot) {
  auto refuse = [&](std::string why) -> std::optional<MultipartBody> {
    if (whyNot) *whyNot = std::move(why);
    return std::nullopt;
  };
  // Views of the values (the parameters outlive the call); pictures are encoded once, here.
  std::vector<std::pair<std::string_view, std::string_view>> texts;
  std::vector<std::pair<std::string_view, const Bytes*>> files;
  // A deque, because push_back leaves its existing elements in place: `files` keeps pointers to
  // them, which a growing vector would leave dangling.
  std::deque<Bytes> encoded;
  std::string fileName = "picture";
  for (const auto& [key, value] : params) {
    // A text "filename" names the files and is not sent as a part of its own; an empty one keeps
    // the default. A "filename" that holds bytes or a picture falls through and becomes a file
    // part.
    if (key == "filename" && value.text()) {
      if (!value.text()->empty()) fileName = *value.text();
      continue;
    }
    if (const auto* t = value.text()) {
      texts.emplace_back(key, *t);
    } else if (const auto* d = value.data()) {
      files.emplace_back(key, d);
    } else if (const auto* p = value.picture()) {
      // A picture that yields no JPEG still gets its part, with empty content.
      encoded.push_back(platform::jpegRepresentation(*p, kJpegQuality).value_or(Bytes{}));
      files.emplace_back(key, &encoded.back());
    }
  }
  if (breaksPartHeader(fileName)) return refuse("the file name holds a quote or a line break");
  for (const auto& t : texts) {
    if (breaksPartHeader(t.first)) return refuse("a part name holds a quote or a line break");
  }
  for (const auto& f : files) {
    if (breaksPartHeader(f.first)) return refuse("a part name holds a quote or a line break");
  }

  // The fixed boundary, unless the data holds it: then one drawn at random that it does not hold.
  std::string boundary(kVornexMultipartBoundary);
  auto clashes = [&](const std::string& b) {
    return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return contains(t.second, b); }) ||
           std::any_of(files.begin(), files.end(), [&](const auto& f) { return contains(*f.second, b); });
  };
  // The body runs only after a clash. Attempts 0 to 7 each draw a new boundary, and if the eighth
  // draw clashes too, attempt 8 refuses. A failing random source refuses at once.
  for (int attempt = 0; clashes(boundary); ++attempt) {
    std::array<uint8_t, 20> random{};
    if (attempt >= 8 || !platform::secureRandomBytes(random)) return refuse("no boundary free of the data");
    static constexpr char kHex[] = "0123456789abcdef";
    boundary.clear();
    for (uint8_t b : random) {
      // Each byte gives two hex digits, high half first: 0xA7 becomes "a7". The 20 bytes make 40
      // characters, as long as the fixed boundary.
      boundary.push_back(kHex[b >> 4]);
      boundary.push_back(kHex[b & 15]);
    }
  }

  std::size_t size = 64 + boundary.size();
  // The fixed text around a part, delimiter line included, is 49 bytes for a text and 88 for a
  // file, so the allowances of 64 and 96 cover it and the body is not reallocated while it fills.
  for (const auto& t : texts) size += t.first.size() + t.second.size() + boundary.size() + 64;
  for (const auto& f : files) size += f.first.size() + fileName.size() + f.second->size() + boundary.size() + 96;
  Bytes body;
  body.reserve(size);
  append(body, "--" + boundary + "\r\n");
  bool first = true;
  auto separator = [&] {
    // The first part already has its delimiter from the opening line. For later ones the leading
    // line break belongs to the delimiter, not to the content before it, so file bytes stay
    // exactly as given.
    if (!first) append(body, "\r\n--" + boundary + "\r\n");
    first = false;
  };
  for (const auto& [key, value] : texts) {
    separator();
    append(body, "Content-Disposition: form-data; name=\"");
    append(body, key);
    append(body, "\"\r\n\r\n");
    append(body, value);
  }
  for (const auto& [key, bytes] : files) {
    separator();
    append(body, "Content-Disposition: form-data; name=\"");
    append(body, key);
    append(body, "\"; filename=\"" + fileName + "\"\r\n");
    append(body, "Content-Type: image/jpeg\r\n\r\n");
    body.insert(body.end(), bytes->begin(), bytes->end());
  }
  append(body, "\r\n--" + boundary + "--\r\n");
  return MultipartBody{std::move(boundary), std::move(body)};
}

platform::HttpClientRequest VornexRequest::buildRequest(std::string* whyNot) const {
  platform::HttpClientRequest r;
  // Only "GET", spelled exactly so, puts the parameters in the URL. "POST" puts them in the body,
  // and with other methods they are not sent.
  r.url = httpMethod_ == "GET" ? serializeURL(url_, params_) : url_;
  r.method = httpMethod_;
  r.timeoutSeconds = OpenPlatformSettings::current().requestTimeoutSeconds;
  r.maxBodyBytes = kMaxReplyBytes;
  r.followRedirects = true;
  r.decodeContent = true;
  setHeader(r.headers, "User-Agent", "VornexConnect");
  const std::string* skey = params_.text("skey");
  const std::string* uin = params_.text("uin");
  // The cookie needs both values, non-empty. They also stay in params_, so they still travel as
  // ordinary parameters.
  if (skey && uin && !skey->empty() && !uin->empty()) {
    setHeader(r.headers, "Cookie", "_uin=" + *uin + ";_oskey=" + *skey);
  }
  // Set after the defaults, so a caller's User-Agent or Cookie replaces them, but before the
  // multipart Content-Type, which must name the boundary the body really uses.
  for (const auto& [k, v] : httpHeaders_) setHeader(r.headers, k, v);
  if (httpMethod_ == "POST") {
    // A single binary value turns the whole body into multipart, texts included.
    const bool binary = std::any_of(params_.begin(), params_.end(), [](const auto& e) { return e.second.isBinary(); });
    if (binary) {
      if (auto mp = multipartBody(params_, whyNot)) {
        setHeader(r.headers, "Content-Type", "multipart/form-data; boundary=" + mp->boundary);
        r.body = std::move(mp->body);
      } else {
        // connect() takes an empty URL as the refusal and reports the reason left in whyNot.
        r.url.clear();  // nothing may be sent
      }
    } else {
      const std::string body = formBody(params_);
      r.body.assign(body.begin(), body.end());
    }
  }
  return r;
}

void VornexRequest::connect() {
  // Keeps the request alive if the delegate drops its last owner during the callback.
  auto self = shared_from_this();
  // Called before the request is built, so parameters and headers the delegate changes here are
  // still sent.
  if (auto d = delegate(); d && d->requestLoading) d->requestLoading(*this);
  std::string whyNot;
  auto request = buildRequest(&whyNot);
  if (request.url.empty()) {
    // Refused before anything is sent; reported like any failed exchange, on the main queue.
    RequestError e;
    e.domain = std::string(kVornexErrDomain);
    e.code = 10000;
    e.localizedDescription = "The request was not sent: " + whyNot;
    // A placeholder: loading() stays true until the failure is delivered, and cancel(), which
    // returns early without a connection, can still drop the pending report.
    connection_ = std::make_shared<platform::HttpConnection>();
    const uint64_t exchange = ++exchange_;
    std::weak_ptr<VornexRequest> weak = self;
    platform::DispatchQueue::main()->async([weak, exchange, e] {
      auto me = weak.lock();
      if (me && me->exchange_ == exchange) me->onFailed(e);
    });
    return;
  }
  start(std::move(request));
}

void VornexRequest::connectWithRequest(platform::HttpClientRequest request) {
  auto self = shared_from_this();
  if (auto d = delegate(); d && d->requestLoading) d->requestLoading(*this);
  start(std::move(request));
}

void VornexRequest::start(platform::HttpClientRequest request) {
  std::weak_ptr<VornexRequest> weak = shared_from_this();
  // Each event carries the exchange it belongs to, so nothing of a cancelled or replaced exchange
  // reaches this request. The number is taken before the exchange starts: no event can come first.
  const uint64_t exchange = ++exchange_;
  // Gives the request only while it lives and this exchange is current. The closures hold it
  // weakly, and the pointer returned here keeps it alive while one event is handled.
  auto current = [weak, exchange]() -> std::shared_ptr<VornexRequest> {
    auto me = weak.lock();
    return me && me->exchange_ == exchange ? me : nullptr;
  };
  platform::HttpClientEvents events;
  events.didReceiveResponse = [current](const platform::UrlResponse& head) {
    if (auto me = current()) me->onResponse(head);
  };
  events.didReceiveData = [current](std::vector<uint8_t> data) {
    if (auto me = current()) me->onData(std::move(data));
  };
  events.didSendBodyData = [current](int64_t sent, int64_t total, int64_t expected) {
    auto me = current();
    if (!me) return;
    // The delegate takes 32-bit counts: 3000000000 is reported as 2147483647, while -1 stays -1.
    auto clamp = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
    if (auto d = me->delegate(); d && d->didSendBodyData)
      d->didSendBodyData(*me, clamp(sent), clamp(total), clamp(expected));
  };
  events.didFinishLoading = [current] {
    if (auto me = current()) me->onFinished();
  };
  events.didFailWithError = [current](const platform::UrlError& error) {
    if (auto me = current()) me->onFailed(RequestError::fromUrlError(error));
  };
  responseText_.clear();
  connection_ = platform::HttpClient::start(std::move(request), std::move(events), platform::DispatchQueue::main());
}

void VornexRequest::cancel() {
  if (!connection_) return;
  // Raised before the connection is told to stop, so events already queued, or caused by the
  // stopping, are out of date. Since the delegate goes too, a later connect() reports nothing
  // until setDelegate() is called.
  ++exchange_;
  connection_->cancel();
  connection_.reset();
  responseText_.clear();
  delegate_.reset();
}

void VornexRequest::onResponse(const platform::UrlResponse& head) {
  responseText_.clear();  // a new response starts a new reply
  if (auto d = delegate(); d && d->didReceiveResponse) d->didReceiveResponse(*this, head);
}

void VornexRequest::onData(std::vector<uint8_t> data) {
  responseText_.insert(responseText_.end(), data.begin(), data.end());
}

void VornexRequest::onFinished() {
  // The bytes move to a local and the exchange is closed before the delegate hears anything. A
  // callback may therefore call connect() again without its new connection or reply buffer being
  // cleared here.
  Bytes data = std::move(responseText_);
  responseText_.clear();
  connection_.reset();
  ++exchange_;
  handleResponseData(data);
}

// Closes the exchange before reporting, as onFinished() does, so the delegate can retry from
// inside didFailWithError.
void VornexRequest::onFailed(const RequestError& error) {
  responseText_.clear();
  connection_.reset();
  ++exchange_;
  if (auto d = delegate(); d && d->didFailWithError) d->didFailWithError(*this, error);
}

void VornexRequest::handleResponseData(const Bytes& data) {
  auto self = shared_from_this();
  if (auto d = delegate(); d && d->didLoadRawResponse) d->didLoadRawResponse(*this, data);
  // Looked up again because the raw callback may have set another delegate or released the old
  // one. Holding it in `d` keeps it alive through the parsing and the last callback.
  auto d = delegate();
  // Parsing is skipped when no slot would receive its result.
  if (!d || (!d->didLoad && !d->didFailWithError)) return;
  ParsedReply parsed = parseReply(data);
  // A reply read as an error goes to didFailWithError alone; without that slot it is dropped, not
  // passed to didLoad.
  if (parsed.error) {
    if (d->didFailWithError) d->didFailWithError(*this, *parsed.error);
  } else if (d->didLoad) {
    d->didLoad(*this, parsed.object, data);
  }
}

}  // namespace openplatform
