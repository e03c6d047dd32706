/*
 * Builds errors as immutable nodes, each pointing at its cause. Copies and wrappers share one
 * chain, which the lookups walk from the outermost node inward. A null pointer stands for "no
 * error", so a walk over it finds nothing.
 */
#include "support/error.h"

namespace support {

namespace {
// message() returns a reference, so "no error" needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error Error::FromCode(std::error_code code, std::string message) {
  if (message.empty()) message = code.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), code, nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  if (!cause) return {};
  std::string message;
  message.reserve(prefix.size() + cause.message().size() + suffix.size());
  message.append(prefix).append(cause.message()).append(suffix);
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, cause.node_}));
}

const std::string& Error::message() const noexcept { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

std::error_code Error::Code() const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code) return n->code;
  return {};
}

// Node addresses are compared, not texts: two errors built separately from the same message do not
// match. A "no error" target matches only "no error".
bool Error::Is(const Error& target) const noexcept {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::Has(std::error_code code) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code == code) return true;
  return false;
}

}  // namespace support
