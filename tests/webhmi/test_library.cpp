// JSON writer and tokenizer, data buffers, options and text utilities.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/run_cmd.h"
#include "tests/webhmi/web_fixture.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_sys.h"
#include "core/protocol/cmd.h"

namespace {

// The first call has no buffer and only measures; the second must write exactly that many bytes
// into a string of that size. No terminator is counted. The length is passed explicitly, so a text
// may hold any byte.
std::string JsonString(const std::string& text) {
  int need = dravo_json_put_string(nullptr, 0, text.data(), static_cast<int>(text.size()));
  std::string s(static_cast<size_t>(need), '\0');
  EXPECT_EQ(dravo_json_put_string(s.data(), need, text.data(), static_cast<int>(text.size())), need);
  return s;
}

}  // namespace

using WebLibrary = WebTest;

TEST_F(WebLibrary, JsonStringsAreEscapedAndCountedAsWritten) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b", "\"a\\/b\""},     {std::string("\x01", 1), "\"\\u0001\""}, {"\b\t\n\r", "\"\\b\\t\\n\\r\""},
      {"q\"\\", "\"q\\\"\\\\\""}, {"\xC3\xA9", "\"\xC3\xA9\""},         {"", "\"\""},
      // Well-formed UTF-8 passes; every other byte from 0x80 up is escaped.
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"Caf\x80", "\"Caf\\u0080\""},  {"\xE9t\xE9", "\"\\u00e9t\\u00e9\""},
      {"\xC3", "\"\\u00c3\""},          {"\xC0\xAF", "\"\\u00c0\\u00af\""},  // cut, overlong
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},                    // a surrogate
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},        // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

// A writer returns the size it needs, whether or not the text fits, so a caller has to compare the
// result with its room before using the buffer. Parameters it refuses give 0. Both cases add a
// line to the error log.
TEST_F(WebLibrary, JsonWritersReportTooSmallRoomAndNeverWritePastIt) {
  char out[8] = "xxxxxxx";
  // "false" needs 5 bytes and there is room for 4: the result is 5 and the first byte is still the
  // 'x' from the initializer, so not even a part was written.
  EXPECT_EQ(dravo_json_put_boolean(out, 4, 0), 5);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(dravo_json_put_delimiter(out, 8, 9), 0);
  // The whole texts, with the function named.
  EXPECT_EQ(ErrorLog(), (std::vector<std::string>{
                            "Internal JSON builder error: Buffer is too small! 5 bytes needed! Please verify "
                            "function: \"dravo_json_put_boolean\"!",
                            "Internal JSON builder error: Parameter of function are invalid! Please verify "
                            "parameters for function: \"dravo_json_put_delimiter\"!"}));
  // JSON has no form for infinity or NaN, so both become null; 4 is the length of that word,
  // measured without a buffer.
  EXPECT_EQ(dravo_json_put_real(nullptr, 0, std::numeric_limits<double>::infinity()), 4);
  char real[40];
  int n = dravo_json_put_real(real, sizeof real, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "null");
  n = dravo_json_put_real(real, sizeof real, NAN);
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "null");
  n = dravo_json_put_real(real, sizeof real, 0.1);
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "0.1");
  // Timestamps are written in milliseconds: 1700000000 s and the first 123 ms of the nanoseconds
  // make the whole part, and the remaining 456789 ns become the fraction. With no nanoseconds the
  // decimal point is dropped too.
  DravoJsonTime t{1700000000u, 123456789u};
  n = dravo_json_put_timestamp(real, sizeof real, t);
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "1700000000123.456789");
  t.nanoseconds = 0;
  n = dravo_json_put_timestamp(real, sizeof real, t);
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "1700000000000");
  DravoDataValue v{};
  v.type = DRAVO_DV_INT32;
  v.v.i32 = -5;
  // The member name is written along with the number: "value": takes 8 characters and -5 takes 2,
  // so n is 10. The measuring call below must agree with it.
  n = dravo_json_put_value(real, sizeof real, &v);
  EXPECT_EQ(std::string(real, static_cast<size_t>(n)), "\"value\":-5");
  EXPECT_EQ(dravo_json_put_value(nullptr, 0, &v), n);
  // Language and text alternate, each ended by a zero byte, and an empty string ends the list. The
  // literal's own terminator supplies that last zero.
  char packed[] = "en\0Hello\0de\0Hallo\0";
  char loc[64];
  n = dravo_json_serialize_localized_strings(loc, sizeof loc, packed);
  EXPECT_EQ(std::string(loc, static_cast<size_t>(n)), "{\"en\":\"Hello\",\"de\":\"Hallo\"}");
}

TEST_F(WebLibrary, TokenizerAndDecoders) {
  int tok;
  // The result is the offset behind the token, here 2 blanks and 4 letters; the word is matched
  // without regard to case. A number is the exception: the offset stays on its first character, so
  // that the number decoder can start there.
  EXPECT_EQ(dravo_util_json_decode_next_token("  TRUE,", &tok), 6);
  EXPECT_EQ(tok, DRAVO_TOK_TRUE);
  EXPECT_EQ(dravo_util_json_decode_next_token(" -12", &tok), 1);
  EXPECT_EQ(tok, DRAVO_TOK_NUMBER);
  EXPECT_EQ(dravo_util_json_decode_next_token("\n", &tok), 1);
  EXPECT_EQ(tok, DRAVO_TOK_END);
  uint32_t u;
  double d;
  int real;
  // The result counts the characters used and stops before the comma. A negative value arrives as
  // two's complement in the unsigned variable, hence the cast below.
  EXPECT_EQ(dravo_util_json_decode_number("-12,", &u, &d, &real), 3);
  EXPECT_EQ(static_cast<int32_t>(u), -12);
  EXPECT_EQ(real, 0);
  // A decimal point or exponent sets the real flag, even though 2.5e1 comes to the whole number
  // 25, which is also given as an integer.
  EXPECT_EQ(dravo_util_json_decode_number("2.5e1}", &u, &d, &real), 5);
  EXPECT_EQ(real, 1);
  EXPECT_EQ(u, 25u);
  char buf[8];
  int len;
  EXPECT_EQ(dravo_util_json_decode_string("\\u00e9x\"", buf, sizeof buf, &len), 8);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0xE9);
  EXPECT_EQ(dravo_util_json_decode_string("abcdefghij\"", buf, sizeof buf, &len), -1);  // full buffer
  EXPECT_EQ(dravo_util_json_decode_string("a\\qb\"", buf, sizeof buf, &len), -1);
  // Without an output buffer the string is only skipped, and in that mode any backslash gives -1,
  // even a valid escape such as \n.
  EXPECT_EQ(dravo_util_json_decode_string("abc\"", nullptr, 0, &len), 4);
  EXPECT_EQ(dravo_util_json_decode_string("a\\nb\"", nullptr, 0, &len), -1);
  // The text starts behind the object's opening brace. The result, 40, is the offset just behind
  // the matching closing brace, with the tail left unread.
  EXPECT_EQ(dravo_util_json_eat_object(" \"a\": {\"b\": [1, 2.5, true]}, \"c\": null } tail"), 40);
  EXPECT_EQ(dravo_util_json_eat_object(" \"a\": 1"), -1);
}

// Hostile texts for the tokenizer, each in a block of exactly its own size
// (a read past its end is a sanitizer fault): numbers beyond every range
// give the saturated 32-bit value of the device's 32-bit conversions, not an
// undefined or platform-dependent one; bad escapes, cut texts and deep
// nesting end with -1 or the offset behind the object, never past the text.
TEST_F(WebLibrary, TokenizerHoldsAgainstHostileTexts) {
  // The terminator is copied too, so the block ends right behind it and the decoder may read that
  // zero but nothing more.
  auto block = [](const std::string& text) { return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1); };
  // Positive values saturate at the unsigned maximum and negative ones at the signed minimum, so
  // 3e9 still passes unchanged. Fractions are cut toward zero: -5.5 gives -5. A malformed number
  // is still consumed: "--1" uses 3 characters and yields 0.
  struct Number {
    const char* text;
    int extent;
    uint32_t value;
    int real;
  } numbers[] = {
      {"4294967295", 10, 0xFFFFFFFFu, 0},
      {"4294967296", 10, 0xFFFFFFFFu, 0},
      {"99999999999999999999999", 23, 0xFFFFFFFFu, 0},
      {"-2147483648", 11, 0x80000000u, 0},
      {"-2147483649", 11, 0x80000000u, 0},
      {"-99999999999999999999999", 24, 0x80000000u, 0},
      {"1e300", 5, 0xFFFFFFFFu, 1},
      {"1e999", 5, 0xFFFFFFFFu, 1},
      {"-1e999", 6, 0x80000000u, 1},
      {"-5.5", 4, static_cast<uint32_t>(-5), 1},
      {"3e9", 3, 3000000000u, 1},
      {"-", 1, 0, 0},
      {"--1", 3, 0, 0},
      {"1e", 2, 1, 1},
  };
  for (const Number& n : numbers) {
    std::vector<char> t = block(n.text);
    // Start values that no row expects, so a match proves that the decoder set the value and the
    // flag, also for a lone minus sign.
    uint32_t value = 12345;
    double d = 0;
    int real = -1;
    EXPECT_EQ(dravo_util_json_decode_number(t.data(), &value, &d, &real), n.extent) << n.text;
    EXPECT_EQ(value, n.value) << n.text;
    EXPECT_EQ(real, n.real) << n.text;
  }
  std::string long_(100000, '9');
  std::vector<char> t = block(long_);
  uint32_t value = 0;
  // The double and the real flag are optional outputs and may be null.
  EXPECT_EQ(dravo_util_json_decode_number(t.data(), &value, nullptr, nullptr), 100000);
  EXPECT_EQ(value, 0xFFFFFFFFu);

  // The result is the offset behind the closing quote, or -1. An escaped quote does not close the
  // string. A lone surrogate is accepted: 6 characters of escape and the quote make 7.
  struct Text {
    const char* what;
    std::string text;
    int result;
  } strings[] = {
      {"unterminated", "abc", -1},
      {"ends in a backslash", "abc\\", -1},
      {"\\u cut", "\\u00", -1},
      {"\\u with bad hex", "\\u00g1\"", -1},
      {"\\u with a sign", "\\u-001\"", -1},
      {"lone surrogate", "\\ud800\"", 7},
      {"\\x", "\\x41\"", -1},
      {"escaped quote only", "\\\"", -1},
      {"empty", "\"", 1},
  };
  for (const Text& c : strings) {
    std::vector<char> b = block(c.text);
    char out[8];
    int length = -1;
    EXPECT_EQ(dravo_util_json_decode_string(b.data(), out, sizeof out, &length), c.result) << c.what;
    // Skipping without a buffer refuses every backslash, so the lone surrogate, which decodes with
    // a result of 7 above, gives -1 here.
    EXPECT_EQ(dravo_util_json_decode_string(b.data(), nullptr, 0, &length),
              c.text.find('\\') != std::string::npos ? -1 : c.result)
        << c.what;
  }
  // An object cut at every place, with a repeated key: only the whole one is
  // skipped, to just behind its closing brace.
  const std::string whole = " \"a\": {\"b\": [1, -2.5e3, true, null]}, \"a\": \"x\", \"c\": {} }";
  // Each cut from the empty text up to the one lacking just the final brace must fail, since the
  // outer object is never closed.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::vector<char> b = block(whole.substr(0, cut));
    EXPECT_EQ(dravo_util_json_eat_object(b.data()), -1) << cut;
  }
  std::vector<char> b = block(whole);
  EXPECT_EQ(dravo_util_json_eat_object(b.data()), static_cast<int>(whole.size()));
  // Deep nesting: 200,000 levels in one text.
  std::string deep = std::string(200000, '{') + std::string(200001, '}');
  // There is one closing brace more than there are opening ones, because the outer object's
  // opening brace counts as already read. The inner braces carry no keys, so the skipper matches
  // nesting without checking the grammar. Recursion per level would put the stack at risk at this
  // depth.
  b = block(deep);
  EXPECT_EQ(dravo_util_json_eat_object(b.data()), static_cast<int>(deep.size()));
  b = block(std::string(200000, '{'));
  EXPECT_EQ(dravo_util_json_eat_object(b.data()), -1);
  // An unknown or cut word is consumed one character at a time, so a caller always moves on. The
  // last two bytes are negative where char is signed and must be classed like any other unknown
  // character.
  for (const char* word : {"t", "tru", "f", "nul", "\x80", "\xff"}) {
    b = block(word);
    int tok = -1;
    EXPECT_EQ(dravo_util_json_decode_next_token(b.data(), &tok), 1) << word;
    EXPECT_EQ(tok, DRAVO_TOK_OTHER) << word;
  }
}

// A hex text shorter than the length asked for ends at its terminator: the
// decoder reads nothing past it (each text in a block of its own size).
TEST_F(WebLibrary, HexDecodeStopsAtTheEndOfAShortText) {
  // Every text is shorter than the 32 digits asked for, the last by a single digit. A short text
  // fails as a whole: the count is -1 even for "ab", which holds a complete byte.
  for (const std::string text : {"", "a", "ab", "abc", "0123456789abcdef0123456789abcde"}) {
    std::vector<char> exact(text.c_str(), text.c_str() + text.size() + 1);
    uint8_t out[16];
    int count = -1;
    EXPECT_EQ(dravo_util_hex_decode(exact.data(), 32, out, sizeof out, &count), 1) << text;
    EXPECT_EQ(count, -1) << text;
  }
  uint8_t out[2];
  int count = 0;
  // Upper and lower case digits may be mixed within one byte.
  EXPECT_EQ(dravo_util_hex_decode("a1Ff", 4, out, sizeof out, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[1], 0xFF);
}

TEST_F(WebLibrary, BuffersGrowByPowersOfTwoAndReportOverflowOnce) {
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 0, 1000, 1);
  ASSERT_NE(b, nullptr);
  // 1001 is one byte over the buffer's limit of 1000. Every such request fails, but only the first
  // one is logged, so a caller that keeps trying does not flood the log.
  EXPECT_EQ(dravo_buffer_grow(b, 1001), 1);
  EXPECT_EQ(dravo_buffer_grow(b, 1001), 1);
  int reports = 0;
  for (const std::string& l : ErrorLog()) reports += l == "Buffer overflow - max size 1000, wants 1001";
  EXPECT_EQ(reports, 1);
  // The overflow stays recorded in the buffer, so it can be checked once after a series of writes.
  EXPECT_EQ(dravo_buffer_is_overflowed(b), -1);
  dravo_buffer_free(b);

  b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 0, 1u << 20, 1);
  ASSERT_EQ(dravo_buffer_grow(b, 3000), 0);
  // 3000 is rounded up to the next power of two, 4096; the 5000 below no longer fits that and
  // needs at least 8192.
  EXPECT_EQ(b->capacity, 4096u);
  ASSERT_EQ(dravo_buffer_grow(b, 5000), 0);
  EXPECT_GE(b->capacity, 8192u);
  int err = 0;
  // Five characters become seven: the blank turns into a single plus sign, while the ampersand
  // takes three characters as %26. The text is read back by its length, not by a terminator.
  EXPECT_EQ(dravo_buffer_put_urlencoded(b, "a b&c", 0, 1, &err), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->length), "a+b%26c");
  dravo_buffer_free(b);

  b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 64, 4096, 0);
  dravo_buffer_put_text(b, "GET / HTTP/1.0\r\nA: b\r\n\r\nbody");
  const uint8_t* chunk;
  // The result is the length up to and including the delimiter: 16 for the request line, 6 for the
  // header, 2 for the empty line. The body behind it is not counted.
  EXPECT_EQ(dravo_buffer_get_data(b, &chunk, nullptr, 0, "\r\n\r\n", 4), 24);
  dravo_buffer_return(b);
  // The second return is deliberate: it must be recognised and logged rather than release the
  // buffer twice.
  dravo_buffer_return(b);
  EXPECT_TRUE(Logged("DEBUG: Tried to free already freed buffer"));
}

TEST_F(WebLibrary, HeadBufferChainsAFileAndAddsHeaders) {
  Put(root_, "/mnt/USB0/f.txt", "file body");
  DravoBuffer* head = dravo_buffer_get(DRAVO_BUF_KIND_HEAD_7, 64, 4096, 0);
  dravo_buffer_put_text(head, "HTTP/1.0 200 OK\r\n\r\n");
  // The head already ends with its empty line, so the new header has to go in before that line;
  // appended at the end, it would be sent as part of the body.
  ASSERT_EQ(dravo_buffer_add_header(head, "X: 1", 4), 0);
  DravoBuffer* file = dravo_buffer_get(DRAVO_BUF_KIND_FILE, 0, 0, 0);
  ASSERT_EQ(dravo_buffer_put_file(file, "/mnt/USB0/f.txt"), 0);
  ASSERT_EQ(dravo_buffer_put_chained_content(head, file), 0);
  // The head has 19 bytes plus 6 for the added header with its line end, and the chained file adds
  // 9.
  EXPECT_EQ(dravo_buffer_available_data(head), 25u + 9u);
  EXPECT_EQ(Drain(head), "HTTP/1.0 200 OK\r\nX: 1\r\n\r\nfile body");
  // Rewinding covers the chained file as well, so the second drain gives all 34 bytes again. After
  // that only the head is returned.
  dravo_buffer_rewind(head);
  EXPECT_EQ(Drain(head).size(), 34u);
  dravo_buffer_return(head);
}

TEST_F(WebLibrary, OptionsDefaultsMimeFileAndRealm) {
  EXPECT_STREQ(dravo_engine_find_mimetype("HTML"), "text/html");
  EXPECT_EQ(dravo_engine_find_mimetype("bin"), nullptr);
  root_.writeText("/mime.types", "# comment\n\ntext/plain txt TEXT log # md\nimage/webp webp\n");
  ASSERT_EQ(dravo_options_set_mimetypes_from_file("/mime.types"), 0);
  // There is one row for each extension, not for each line: txt, TEXT, log and webp. Comment
  // lines, empty lines and the rest of a line behind # add none.
  EXPECT_EQ(dravo_global_options.mimeRows, 4);
  EXPECT_STREQ(dravo_engine_find_mimetype("log"), "text/plain");
  EXPECT_STREQ(dravo_engine_find_mimetype("text"), "text/plain");
  EXPECT_EQ(dravo_engine_find_mimetype("md"), nullptr);
  EXPECT_EQ(dravo_options_set_mimetypes_from_file("/absent.types"), -1);

  // The realm is chosen from this byte while the options are initialized, so each change takes
  // effect only after a free and a new initialize. The byte is global and is set back to 0 for the
  // code that follows.
  crc_header[3] = 128;
  dravo_options_free();
  dravo_options_initialize();
  EXPECT_STREQ(dravo_global_options.realm, "k7TPQ");
  crc_header[3] = 0;
  dravo_options_free();
  dravo_options_initialize();
  EXPECT_STREQ(dravo_global_options.realm, "Dravo");
  // A null realm replaces the default one instead of keeping it.
  dravo_options_set_auth_options(5, nullptr);
  EXPECT_EQ(dravo_global_options.realm, nullptr);
}

TEST_F(WebLibrary, DerKeysFromOpensslLoadAndBadOnesLeaveTheKey) {
  std::string out;
  std::string pem = root_.host("/k.pem"), der1 = root_.host("/k1.der"), der8 = root_.host("/k8.der");
  // One key is written in two DER forms, the traditional RSA structure and the PKCS#8 wrapping, so
  // both files must load to the same modulus.
  ASSERT_EQ(RunCommand({"openssl", "genrsa", "-traditional", "-out", pem, "1024"}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"openssl", "rsa", "-traditional", "-in", pem, "-outform", "DER", "-out", der1}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", der8}, &out),
            0) << out;
  std::string modulus;
  ASSERT_EQ(RunCommand({"openssl", "rsa", "-in", pem, "-noout", "-modulus"}, &modulus), 0);
  for (const char* file : {"/k1.der", "/k8.der"}) {
    // Starting from fresh options ensures that the second file is not judged by the key the first
    // one left.
    dravo_options_free();
    dravo_options_initialize();
    ASSERT_EQ(dravo_options_set_rsa_from_file(file), 0) << file;
    ASSERT_NE(dravo_global_options.rsa, nullptr) << file;
    std::string hex(2u * static_cast<size_t>(dravo_global_options.publicModulusLength) + 1, '\0');
    // DER puts a zero byte before a positive integer whose top bit is set. openssl prints the
    // modulus without it, so 129 stored bytes are compared as 128.
    int skip = dravo_global_options.publicModulus[0] == 0 ? 1 : 0;  // the sign byte of the INTEGER
    dravo_util_hex_encode(dravo_global_options.publicModulus + skip, dravo_global_options.publicModulusLength - skip,
                          hex.data());
    // openssl prints the modulus in upper case. The comparison goes through c_str(), so unused
    // bytes at the end of the string do not count.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(modulus.find(hex.c_str()), std::string::npos) << file;
    // The loaded private key inverts the public operation.
    uint8_t m[128] = {0, 1, 2, 3}, c[128], back[128];
    // Each size goes in as the room available and comes back as the length written. The message
    // starts with a zero byte, which keeps it below the 1024-bit modulus, as plain RSA requires.
    size_t cs = sizeof c, bs = sizeof back;
    ASSERT_EQ(dravo_rsa_exptmod(dravo_global_options.rsa, 0, m, sizeof m, c, &cs), 0);
    ASSERT_EQ(dravo_rsa_exptmod(dravo_global_options.rsa, 1, c, cs, back, &bs), 0);
    EXPECT_EQ(std::memcmp(m, back, sizeof m), 0);
  }
  // Version 1 and a cut key leave the loaded key as it was.
  std::vector<uint8_t> der = root_.readFile("/k1.der");
  DravoRsaKey* before = dravo_global_options.rsa;
  std::vector<uint8_t> v1 = der;
  v1[6] = 1;  // 30 82 LL LL 02 01 [00]
  // The result is 0 although the key is not taken, so 0 alone does not mean that a key was loaded;
  // the unchanged pointer shows the refusal.
  EXPECT_EQ(dravo_options_set_rsa_from_buffer(v1.data(), static_cast<int>(v1.size())), 0);
  EXPECT_EQ(dravo_global_options.rsa, before);
  std::vector<uint8_t> cut(der.begin(), der.begin() + 200);
  cut[2] = 0;
  cut[3] = 196;  // the outer length fits, the inner ones run past the end
  EXPECT_EQ(dravo_options_set_rsa_from_buffer(cut.data(), static_cast<int>(cut.size())), 0);
  EXPECT_EQ(dravo_global_options.rsa, before);
  EXPECT_EQ(dravo_options_set_rsa_from_buffer(der.data(), 100), -1);  // outer length beyond the bytes
  root_.writeFile("/big.der", std::vector<uint8_t>(5000, 0x30));
  EXPECT_EQ(dravo_options_set_rsa_from_file("/big.der"), -1);
}

TEST_F(WebLibrary, TextUtilities) {
  char out[32];
  // The 18 characters shrink to 14: each %2F becomes a slash and the plus a blank, while the
  // malformed %zz and %4 stay as they are. Decoding leaves ".." in the path, so resolving or
  // refusing it is a separate step.
  EXPECT_EQ(dravo_util_url_decode("/a%2F..%2Fb+c%zz%4", 18, out, sizeof out, 1, 1), 14);
  EXPECT_STREQ(out, "/a/../b c%zz%4");
  // Room for 4 holds 3 characters and the terminator. The result is what was written, unlike the
  // snprintf below, which returns the full length of 5 for a text cut to 3.
  EXPECT_EQ(dravo_util_url_decode("abcdef", 6, out, 4, 0, 1), 3);
  EXPECT_STREQ(out, "abc");
  // The comparison decodes escapes, %41 being A, and ends at the question mark, so different
  // queries do not matter. Otherwise the result gives an order, with a prefix sorting first.
  EXPECT_EQ(dravo_util_url_compare("/a%41?x", "/aA?y", 1), 0);
  EXPECT_EQ(dravo_util_url_compare("/a", "/ab", 0), -1);
  EXPECT_EQ(dravo_util_url_compare("/b\"", "/a", 0), 1);
  uint8_t bytes[4];
  int count;
  EXPECT_EQ(dravo_util_hex_decode("0aFf", 4, bytes, 4, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(bytes[1], 0xFF);
  // An odd number of digits is an error when the length is given. With length -1 decoding runs
  // until the digits end: "0a1g" gives one byte, and the incomplete pair is dropped without an
  // error.
  EXPECT_EQ(dravo_util_hex_decode("0aF", 3, bytes, 4, &count), 1);
  EXPECT_EQ(dravo_util_hex_decode("0a1g", -1, bytes, 4, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(dravo_util_upper_power_of_two(3000), 4096u);
  EXPECT_EQ(dravo_util_upper_power_of_two(0), 0u);
  EXPECT_EQ(dravo_util_snprintf(out, 4, "%s", "hello"), 5);
  EXPECT_STREQ(out, "hel");
  char date[64];
  dravo_util_output_http_time(784111777u, date, sizeof date);
  EXPECT_STREQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  // These are the three date forms HTTP knows; the two-digit year 94 must be read as 1994. A text
  // in none of them gives 0.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(dravo_util_parse_http_time(form), 784111777u) << form;
  EXPECT_EQ(dravo_util_parse_http_time("yesterday"), 0u);
  uint32_t s, ns;
  // The text counts milliseconds: the last three whole digits, 123, and the fraction .5 together
  // make 123.5 ms, or 123500000 ns.
  ASSERT_EQ(dravo_util_split_jstime_to_seconds_nanoseconds("1700000000123.5", &s, &ns), 0);
  EXPECT_EQ(s, 1700000000u);
  EXPECT_EQ(ns, 123500000u);
  // The fraction is decimal digits only, cut at the nanosecond.
  for (const auto& [text, nanos] : {std::pair<const char*, uint32_t>{"1700000000123.5e9", 123500000u},
                                    {"1700000000999.9999999", 999999999u},
                                    {"1700000000123.4567891", 123456789u},
                                    {"1700000000000e30", 0u},
                                    {"1700000000007.", 7000000u}}) {
    // Preset to 1 so that an expected 0 has to come from the call. Digits past the sixth decimal
    // place are dropped, not rounded: 999.9999999 ms stays 999999999 ns and never carries into the
    // seconds.
    ns = 1;
    ASSERT_EQ(dravo_util_split_jstime_to_seconds_nanoseconds(text, &s, &ns), 0) << text;
    EXPECT_EQ(s, 1700000000u) << text;
    EXPECT_EQ(ns, nanos) << text;
  }
  // Searches in a counted text: the first place, within the count only.
  struct Find {
    // n is the number of bytes that may be searched, and a match must lie wholly within it: "abc"
    // is not found in the first 4 bytes of "xxabc".
    const char* data;
    int n;
    const char* text;
    int exact, folded;
  };
  for (const Find& f : {Find{"Content-Length: 5", 17, "Content-Length:", 0, 0},
                        Find{"x\r\ncontent-LENGTH: 5", 20, "Content-Length:", -1, 3},
                        Find{"abcabc", 6, "cab", 2, 2}, Find{"abcabc", 5, "abc", 0, 0},
                        Find{"xxabc", 4, "abc", -1, -1}, Find{"ab", 2, "abc", -1, -1},
                        Find{"ab\xC9" "c", 4, "\xE9" "c", -1, -1}, Find{"ab\xC9" "c", 4, "\xC9" "C", -1, 2},
                        Find{"GZIP, br", 8, "gzip", -1, 0}, Find{"abc", 3, "", 0, 0}}) {
    // Both searches return the offset of the first match or -1, and an empty text matches at 0.
    // Case is folded for ASCII letters only: 0xC9 and 0xE9 stay different, while the c behind them
    // matches C.
    EXPECT_EQ(dravo_util_strnstr(f.data, f.n, f.text, -1), f.exact) << f.data << " / " << f.text;
    EXPECT_EQ(dravo_util_strcasenstr(f.data, f.n, f.text, -1), f.folded) << f.data << " / " << f.text;
  }
  EXPECT_STREQ(dravo_get_error_strings(462), "The nonce was already used - reply attack?");
  // A code without an entry gets a fixed text rather than null, so the result can be printed
  // directly.
  EXPECT_STREQ(dravo_get_error_strings(1), "Cannot convert error code to an error string");
}
