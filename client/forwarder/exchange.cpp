#include "client/forwarder/exchange.h"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>

#include "client/forwarder/curl_multi.h"
#include "client/forwarder/gzip_decoder.h"
#include "client/forwarder/header_rules.h"
#include "client/forwarder/redirect.h"
#include "support/format.h"

namespace client::forwarder {

namespace {

// A redirect's own body is read only this far before the connection is given up for it.
constexpr std::size_t kRedirectBodySlurp = 2048;

const std::string kDefaultUserAgent = std::string("pontivex/") + PONTIVEX_VERSION;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// "Name: value"; an empty value needs "Name;" because "Name:" tells curl to drop the header.
std::string HeaderLine(const std::string& name, std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return name + ";";
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  return line;
}

const std::string* FirstValue(const common::HeaderMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end() || !it->second || it->second->empty()) return nullptr;
  return &it->second->front();
}

}  // namespace

// The state of one request of the chain and of its answer.
struct Exchange::Hop {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> lines;
  char errorText[CURL_ERROR_SIZE] = {};
  bool askedGzip = false;

  long status = 0;
  common::HeaderMap headers;  // of the latest response head seen on this hop
  std::string lastHeader;     // for folded continuation lines
  std::string location;
  bool redirect = false;      // the head ended and will be followed
  bool final = false;         // the head ended and is the exchange's answer
  std::size_t discarded = 0;
  std::unique_ptr<GzipDecoder> gzip;
  std::string body;
};

Exchange::Exchange(OutgoingRequest first, std::shared_ptr<const ExchangeSettings> settings, Done done)
    : current_(std::move(first)), settings_(std::move(settings)), done_(std::move(done)) {}

Exchange::~Exchange() = default;

void Exchange::Begin(CurlMulti& multi) {
  multi_ = &multi;
  initialHost_ = HostOf(current_.url);
  start_ = std::chrono::steady_clock::now();
  deadline_ = start_ + settings_->timeout;
  if (support::Error err = CheckFields(current_)) return Fail(err.message());
  StartHop();
}

std::int64_t Exchange::MillisSinceStart(std::chrono::steady_clock::time_point at) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
}

void Exchange::StartHop() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) {
    return Fail("timed out after " + std::to_string(settings_->timeout.count()) + " ms");
  }
  const long remainingMs =
      std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count()));
  ++requestsSent_;
  hop_ = std::make_unique<Hop>();
  Hop& hop = *hop_;
  hop.easy.reset(curl_easy_init());
  if (!hop.easy) return Fail("out of memory");
  CURL* easy = hop.easy.get();
  const OutgoingRequest& req = current_;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Decoding is ours: only gzip, only when we asked for it (curl would decode any encoding).
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remainingMs);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errorText);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (settings_->insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!settings_->caPem.empty()) {
    curl_blob blob{const_cast<char*>(settings_->caPem.data()), settings_->caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  bool sendsBody = false;
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !req.HasBody()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method carries its body and Content-Length, 0 for an empty body.
    sendsBody = true;
    static const char kEmpty[] = "";
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.HasBody() ? req.body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.HasBody() ? req.body->data() : kEmpty);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* lines = nullptr;
  const auto append = [&lines](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(lines, line.c_str())) lines = grown;
  };
  hop.askedGzip = !req.Find("Accept-Encoding") && !req.Find("Range") && req.method != "HEAD";
  if (hop.askedGzip) append("Accept-Encoding: gzip");
  if (const auto* agent = req.Find("User-Agent")) {
    // Only the first value; an empty one means no User-Agent at all.
    if (!TrimSpace(agent->front()).empty()) append(HeaderLine("User-Agent", agent->front()));
  } else {
    append("User-Agent: " + kDefaultUserAgent);
  }
  for (const HeaderField& field : req.headers) {
    if (field.name == "User-Agent") continue;
    for (const std::string& value : field.values) append(HeaderLine(field.name, value));
  }
  // curl's own additions that the forwarded request must not carry.
  if (!req.Find("Accept")) append("Accept:");
  if (!req.Find("Expect")) append("Expect:");
  if (sendsBody && !req.Find("Content-Type")) append("Content-Type:");
  hop.lines.reset(lines);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);

  if (!multi_->Start(easy, shared_from_this(), [this](CURLcode code) { HopEnded(code); })) {
    return Fail("cannot start the request");
  }
}

std::size_t Exchange::OnHeader(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Exchange*>(userp);
  Hop& hop = *self->hop_;
  const std::size_t n = size * count;
  if (hop.final) return n;  // trailers of a chunked body are not part of the answer's head
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx): only the last one counts.
    hop.headers.clear();
    hop.location.clear();
    hop.lastHeader.clear();
    hop.status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, hop.status);
    }
    return n;
  }
  if (line.empty()) {
    if (hop.status >= 100 && hop.status < 200 && hop.status != 101) return n;  // interim head
    self->HeadEnded();
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    auto it = hop.headers.find(hop.lastHeader);
    if (it != hop.headers.end() && it->second && !it->second->empty()) {
      const std::string_view more = TrimSpace(line);
      if (!more.empty()) it->second->back().append(" ").append(more);
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = CanonicalName(line.substr(0, colon));
  const std::string_view value = TrimSpace(line.substr(colon + 1));
  auto& values = hop.headers[name];
  if (!values) values.emplace();
  values->emplace_back(value);
  if (name == "Location" && hop.location.empty()) hop.location = std::string(value);
  hop.lastHeader = std::move(name);
  return n;
}

void Exchange::HeadEnded() {
  Hop& hop = *hop_;
  if (IsFollowedRedirect(hop.status) && !hop.location.empty()) {
    hop.redirect = true;
    return;
  }
  hop.final = true;
  headAt_ = std::chrono::steady_clock::now();
  const std::string* encoding = FirstValue(hop.headers, "Content-Encoding");
  const std::string* length = FirstValue(hop.headers, "Content-Length");
  if (hop.askedGzip && encoding && EqualFold(*encoding, "gzip") && !(length && *length == "0")) {
    hop.gzip = std::make_unique<GzipDecoder>();
    hop.headers.erase("Content-Encoding");
    hop.headers.erase("Content-Length");
  } else if (length) {
    std::size_t announced = 0;
    std::from_chars(length->data(), length->data() + length->size(), announced);
    // Reserving address space touches no pages, so a false announcement costs little, and a
    // true one saves the copies of repeated growth.
    hop.body.reserve(std::min(announced, settings_->bodyLimit));
  }
}

std::size_t Exchange::OnBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<Exchange*>(userp);
  Hop& hop = *self->hop_;
  const std::size_t n = size * count;
  const std::size_t limit = self->settings_->bodyLimit;
  if (!hop.final) {
    hop.discarded += n;
    return hop.discarded > kRedirectBodySlurp ? 0 : n;  // 0 ends this hop early
  }
  if (hop.gzip) {
    // A gzip error ends the body as a read error would; the cap ends it silently.
    if (!hop.gzip->Feed(std::string_view(data, n), hop.body, limit)) return 0;
    return hop.body.size() >= limit ? 0 : n;
  }
  const std::size_t room = limit - hop.body.size();
  const std::size_t take = std::min(room, n);
  hop.body.append(data, take);
  return take;  // short of n once the cap is reached: curl stops reading
}

void Exchange::HopEnded(int curlCode) {
  Hop& hop = *hop_;
  if (hop.final) return Answer();
  if (hop.redirect) {
    if (requestsSent_ >= kMaxRequests) return Fail("stopped after " + std::to_string(kMaxRequests) + " redirects");
    auto next = FollowRedirect(current_, hop.status, hop.location, initialHost_);
    if (!next) return Fail(next.error().message());
    current_ = std::move(*next);
    return StartHop();
  }
  const auto code = static_cast<CURLcode>(curlCode);
  if (hop.errorText[0] != '\0') return Fail(hop.errorText);
  if (code != CURLE_OK) return Fail(curl_easy_strerror(code));
  Fail("the upstream sent no response");
}

void Exchange::Fail(std::string message) {
  ExchangeOutcome outcome;
  outcome.status = 502;
  outcome.body = common::MakeBody("upstream: " + message);
  outcome.durationMs = MillisSinceStart(std::chrono::steady_clock::now());
  outcome.requestId = support::FormatPointer(this);
  hop_.reset();
  Done done = std::move(done_);
  done(std::move(outcome));
}

void Exchange::Answer() {
  Hop& hop = *hop_;
  ExchangeOutcome outcome;
  outcome.answered = true;
  outcome.status = hop.status;
  outcome.headers = common::MakeHeaders(std::move(hop.headers));
  outcome.body = common::MakeBody(std::move(hop.body));
  outcome.durationMs = MillisSinceStart(headAt_);
  outcome.requestId = support::FormatPointer(this);
  hop_.reset();
  Done done = std::move(done_);
  done(std::move(outcome));
}

}  // namespace client::forwarder
