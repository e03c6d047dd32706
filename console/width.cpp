#include "console/width.h"

#include <locale.h>
#include <wchar.h>

#include "support/utf8.h"

namespace console {

namespace {

// wcwidth reads the calling thread's locale, and in the "C" locale the program runs in it knows
// no character above ASCII. A UTF-8 locale is therefore made once and installed for this thread
// only while it measures; setlocale is never called, so nothing else in the process sees it.
locale_t Utf8Locale() {
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kUtf8;
}

class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : previous_(locale ? uselocale(locale) : locale_t{}) {}
  ~ThreadLocale() {
    if (previous_) uselocale(previous_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t previous_;
};

// The index just past the CSI sequence that starts at text[pos] with "\033[": parameter and
// intermediate bytes (0x20-0x3F), then one final byte (0x40-0x7E). Any other byte ends the
// sequence and is measured as text; an unfinished sequence runs to the end of the text.
std::size_t SkipCsi(std::string_view text, std::size_t pos) {
  std::size_t i = pos + 2;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x40 && byte <= 0x7E) return i + 1;
    if (byte < 0x20 || byte > 0x3F) return i;
    ++i;
  }
  return i;
}

std::size_t RuneWidth(char32_t rune, bool haveUtf8) {
  if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) return 0;  // controls print nothing
  if (!haveUtf8) return 1;
  const int columns = wcwidth(static_cast<wchar_t>(rune));
  // Unassigned code points (-1) still take a cell: terminals draw a placeholder for them.
  return columns < 0 ? 1 : static_cast<std::size_t>(columns);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  const locale_t utf8 = Utf8Locale();
  const ThreadLocale measuring(utf8);
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i = SkipCsi(text, i);
      continue;
    }
    const support::DecodedRune decoded = support::DecodeRune(text, i);
    columns += RuneWidth(decoded.rune, utf8 != locale_t{});
    i += decoded.size;
  }
  return columns;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace console
