// The texts of the WebDAV client: request URLs, status and error texts, body decoding and the listing scan.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "functions/webdav/fs_webdav.hpp"
#include "platform/time.hpp"

namespace {

namespace dav = zandrel_functions::fs_webdav;

TEST(WebDavUrl, EncodesEachSegmentSoTheNameStaysOneResource) {
  // One row: a base URL, a WebDAV path, and the exact URL webdav_url must return for them.
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"http://h/dav/", "/docs/a.txt", "http://h/dav/docs/a.txt"},
      {"http://h/dav/", "a/b", "http://h/dav/a/b"},
      {"http://h/dav/", "/", "http://h/dav"},
      {"http://h/dav", "//", "http://h/dav"},
      {"http://h/dav", "", "http://h/dav"},
      {"https://h:8443", "/a#b.txt", "https://h:8443/a%23b.txt"},
      {"http://h", "/50%.txt", "http://h/50%25.txt"},
      {"http://h", "/x?y", "http://h/x%3Fy"},
      {"http://h", "/My Files/Grüße.txt", "http://h/My%20Files/Gr%C3%BC%C3%9Fe.txt"},
      // "\" is part of a name: encoded, never a separator.
      {"http://h", "/a\\b", "http://h/a%5Cb"},
      {"http://h", "/..\\x", "http://h/..%5Cx"},
      {"http://h", "/...", "http://h/..."},
      {"http://h", "/keep-._~", "http://h/keep-._~"},
      // Only the unreserved set goes raw: ";" would start path parameters on some servers, and the other
      // delimiters mean more than a name's bytes to others.
      {"http://h", "/;", "http://h/%3B"},
      {"http://h", "/s;a=b,c+d", "http://h/s%3Ba%3Db%2Cc%2Bd"},
      {"http://h", "/!$&'()*:@", "http://h/%21%24%26%27%28%29%2A%3A%40"},
      {"http://h", "/q\"<>`{}", "http://h/q%22%3C%3E%60%7B%7D"},
  };
  // Rows show that leading, doubled and trailing slashes collapse, so "/", "//" and "" all yield
  // the bare base with no trailing slash. Each segment is percent-encoded as UTF-8 bytes, so "ü"
  // becomes %C3%BC. Only letters, digits and "-._~" stay raw. ASSERT_TRUE ends the test at the
  // first refused row, before *url would read an empty result, and prints that path's error.
  for (const auto& c : cases) {
    auto url = dav::webdav_url(c.base, c.path);
    ASSERT_TRUE(url) << c.path << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.base << " + " << c.path;
  }
}

TEST(WebDavUrl, RefusesWhatIsNoHttpUrlAndLineBreaksInNames) {
  struct Case {
    const char* base;
    // A std::string rather than a char pointer, so the NUL case keeps the byte after the embedded
    // zero; as a C string that path would end at "/a".
    std::string path;
    const char* error;
  } cases[] = {
      {"h/dav", "/a", "builder error: relative URL without a base"},
      {"ftp://h/", "/a", "builder error for url (ftp://h/): URL scheme is not allowed"},
      {"http:///x", "/a", "builder error for url (http:///x): empty host"},
      {"http://u:pw@/x", "/a", "builder error for url (http:///x): empty host"},
      {"http://h", "/a\r\nX-Evil: 1", "builder error for url (http://h): the path holds a line break or NUL"},
      {"http://h", std::string("/a\0b", 4), "builder error for url (http://h): the path holds a line break or NUL"},
      // A "." or ".." segment would be resolved to another resource than the one named.
      {"http://h/dav", "/docs/..", "Invalid name: \".\" and \"..\" cannot name an entry"},
      {"http://h/dav", "/docs/./a", "Invalid name: \".\" and \"..\" cannot name an entry"},
      {"http://h/dav", "..", "Invalid name: \".\" and \"..\" cannot name an entry"},
  };
  for (const auto& c : cases) {
    auto url = dav::webdav_url(c.base, c.path);
    ASSERT_FALSE(url) << c.base;
    EXPECT_EQ(url.error(), c.error);
  }
}

// Only the userinfo before the authority's "@" is removed. An "@" later in the path stays, and
// text that does not parse as a URL comes back unchanged.
TEST(WebDavUrl, DisplayFormDropsCredentials) {
  EXPECT_EQ(dav::url_for_display("https://bob:hunter2@h:1/dav/a"), "https://h:1/dav/a");
  EXPECT_EQ(dav::url_for_display("http://bob@h/x@y"), "http://h/x@y");
  EXPECT_EQ(dav::url_for_display("http://h/x@y"), "http://h/x@y");
  EXPECT_EQ(dav::url_for_display("not a url"), "not a url");
}

TEST(WebDavTexts, StatusReasons) {
  const std::pair<long, const char*> cases[] = {{404, "404 Not Found"},
                                                {405, "405 Method Not Allowed"},
                                                {423, "423 Locked"},
                                                {401, "401 Unauthorized"},
                                                {507, "507 Insufficient Storage"},
                                                {299, "299 <unknown status code>"},
                                                {599, "599 <unknown status code>"}};
  // status_text puts the code before its reason phrase. Codes with no known phrase, such as 299
  // and 599, get "<unknown status code>" instead of failing.
  for (const auto& [code, text] : cases) EXPECT_EQ(dav::status_text(code), text);
}

// The leading phrase depends on the curl code and on body_started. Connect, resolve and
// certificate failures read "error sending request". Redirect-limit and unsupported-protocol
// failures read "error following redirect". With body_started set, both timeout and receive
// failures read "request or response body error". The cause follows the prefix: the empty resolve
// cause is replaced by a fixed text, both timeout rows read "operation timed out" whatever their
// cause says, and credentials are removed from the URL and from a URL inside the cause.
TEST(WebDavTexts, CurlFailuresInTheClientsWording) {
  struct Case {
    CURLcode code;
    const char* cause;
    // Selects the body-phase prefix in the expected text, even for the same curl code: compare the
    // two timeout rows.
    bool body_started;
    const char* text;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused", false,
       "error sending request for url (http://h/a): Failed to connect to 127.0.0.1 port 1: Connection refused"},
      {CURLE_COULDNT_RESOLVE_HOST, "", false, "error sending request for url (http://h/a): Couldn't resolve host name"},
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 30001 milliseconds", false,
       "error sending request for url (http://h/a): operation timed out"},
      {CURLE_OPERATION_TIMEDOUT, "whatever", true,
       "request or response body error for url (http://h/a): operation timed out"},
      {CURLE_RECV_ERROR, "Connection reset", true,
       "request or response body error for url (http://h/a): Connection reset"},
      {CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed", false,
       "error following redirect for url (http://h/a): Maximum (10) redirects followed"},
      {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"ftp\" not supported", false,
       "error following redirect for url (http://h/a): Protocol \"ftp\" not supported"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", false,
       "error sending request for url (http://h/a): SSL certificate problem: self-signed certificate"},
      {CURLE_COULDNT_CONNECT, "could not reach http://bob:pw@h/a now", false,
       "error sending request for url (http://h/a): could not reach http://h/a now"},
  };
  // The code is streamed on failure so a failing row can be told apart from others with the same
  // text.
  for (const auto& c : cases)
    EXPECT_EQ(dav::client_error_text(c.code, c.cause, "http://bob:pw@h/a", c.body_started), c.text) << c.code;
}

// Valid %XX pairs become bytes, and the result is read as UTF-8, so %E2%82%AC yields one
// character. A lone %ff is not valid UTF-8 and becomes U+FFFD. A "%" without two hex digits after
// it stays literal, so in "%%41" the first "%" is kept and "%41" decodes to "A".
TEST(WebDavTexts, PercentDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%2Fb", "a/b"}, {"%E2%82%AC", "\u20AC"}, {"%ff", "\uFFFD"},          {"100%", "100%"},
      {"%4", "%4"},     {"%zz1", "%zz1"},        {"My%20Files", "My Files"}, {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dav::percent_decode(in), out) << in;
}

// The content is trimmed, so " /a/b " yields "/a/b", and attributes on the opening tag are
// skipped. The match does not require the name to end after the tag, so "<hrefx>" is taken for
// "href". A self-closing tag is read as an opening one, so its content runs on to the next closing
// tag. With no closing tag the result is nullopt.
TEST(WebDavTexts, ExtractTagContent) {
  struct Case {
    const char* text;
    const char* tag;
    std::optional<std::string> out;
  } cases[] = {
      {"<href> /a/b </href>", "href", "/a/b"},
      {"<href x=\"1\">v</href>", "href", "v"},
      {"<hrefx>long</hrefx><href>v</href>", "href", "long</hrefx><href>v"},  // a longer name that begins with the tag
      {"<getcontentlength/><getcontentlength>5</getcontentlength>", "getcontentlength", "<getcontentlength>5"},
      {"<getcontentlength/>", "getcontentlength", std::nullopt},
      {"<href>unclosed", "href", std::nullopt},
      {"no tag", "href", std::nullopt},
  };
  // The input text is streamed so a failing row names its case.
  for (const auto& c : cases) EXPECT_EQ(dav::extract_tag_content(c.text, c.tag), c.out) << c.text;
}

// A byte-order mark wins over the Content-Type charset: a UTF-8 BOM beats iso-8859-1, and a
// UTF-16BE BOM beats utf-8. Without a BOM, the charset parameter is used, matched
// case-insensitively and with quotes removed. With no usable charset, UTF-8 is the default. An
// unknown charset falls back to UTF-8, turning the invalid byte into U+FFFD. A UTF-16 body with an
// odd trailing byte yields U+FFFD.
TEST(WebDavTexts, BodyDecoding) {
  // The explicit length is needed because the literal holds NUL bytes that would end a C string
  // early: two BOM bytes plus two two-byte code units make 6.
  const std::string utf16le_bom(
      "\xFF\xFE"
      "a\0\xFC\0",
      6);
  const std::string utf16be_bom("\xFE\xFF\0a\0\xFC", 6);
  // After the BOM come two UTF-16 units that must be joined into one four-byte UTF-8 sequence
  // rather than encoded as two separate halves.
  const std::string utf16le_pair("\xFF\xFE\x3D\xD8\x00\xDE", 6);  // U+1F600
  struct Case {
    std::string body;
    const char* type;
    const char* out;
  } cases[] = {
      {"\xEF\xBB\xBFhi", "text/xml; charset=iso-8859-1", "hi"},
      {utf16le_bom, "text/xml", "a\u00FC"},
      {utf16be_bom, "text/xml; charset=utf-8", "a\u00FC"},
      {utf16le_pair, "", "\U0001F600"},
      {std::string("a\0\xFC\0", 4), "application/xml; charset=\"UTF-16LE\"", "a\u00FC"},
      {"caf\xE9", "text/xml; Charset=ISO-8859-1", "caf\u00E9"},
      {"caf\xE9", "text/xml; charset=klingon", "caf\uFFFD"},
      {"caf\xC3\xA9", "text/xml", "caf\u00E9"},
      {"\xFF\xFE"
       "a",
       "", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(dav::decode_body(c.body, c.type), c.out) << c.type;
}

TEST(WebDavTexts, BoundedBodyDecoding) {
  // The bound holds for the decoded text, which can be longer (UTF-16, Latin-1, U+FFFD) than the body.
  struct Case {
    std::string body;
    const char* type;
    // The byte size of decode_body's output, which is also the tightest bound decode_body_within
    // accepts.
    std::size_t text_size;
  } cases[] = {
      {"plain", "text/xml", 5},
      {"\xEF\xBB\xBFplain", "text/xml", 5},
      {std::string("\xFF\xFE"
                   "a\0\xFC\0",
                   6),
       "text/xml", 3},
      {std::string("\0a\0\xFC", 4), "text/xml; charset=utf-16be", 3},
      {"caf\xE9\xE9", "text/xml; charset=iso-8859-1", 7},
      {"caf\xE9", "text/xml; charset=us-ascii", 6},
      {"\xFF\xFF", "text/xml", 6},
  };
  // Worked example: "caf\xE9\xE9" in Latin-1 is 5 bytes but decodes to "caf" plus two two-byte
  // "é", 7 bytes. US-ASCII maps \xE9 to the three-byte U+FFFD, and "\xFF\xFF" gives two of them, 6
  // bytes.
  for (const auto& c : cases) {
    const auto whole = dav::decode_body(c.body, c.type);
    ASSERT_EQ(whole.size(), c.text_size) << c.type;
    EXPECT_EQ(dav::decode_body_within(c.body, c.type, c.text_size), whole) << c.type;
    // One byte under the decoded size must yield nullopt, so the limit is checked against the
    // output, not against the shorter body.
    EXPECT_EQ(dav::decode_body_within(c.body, c.type, c.text_size - 1), std::nullopt) << c.type;
  }
  // A body that is UTF-8 already becomes the text itself, not a copy of it.
  std::string big(1 << 20, 'x');
  const char* bytes = big.data();
  // A megabyte of ASCII with no charset is already UTF-8, so the moved string can become the
  // result without conversion.
  const auto text = dav::decode_body_within(std::move(big), "text/xml", 1 << 20);
  ASSERT_TRUE(text);
  // Equal data() pointers show the moved buffer was reused, since a copy would live at another
  // address.
  EXPECT_EQ(text->data(), bytes);
}

// Tests that depend on local time set TZ through use(). TearDown puts UTC back so the zone chosen
// here does not reach later tests.
class LocalZone : public ::testing::Test {
 protected:
  // The third setenv argument, 1, replaces any TZ already set. reset_time_zone follows, so the
  // platform layer is told of the change.
  void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    platform::reset_time_zone();
  }
  void TearDown() override { use("UTC"); }
};

TEST_F(LocalZone, ModificationTextIsTheLocalTimeOfAnRfc2822Date) {
  // A POSIX TZ string for a zone one hour east of UTC with no daylight rule.
  use("CET-1");
  // An RFC 2822 offset is applied before the local zone: 12:45:26 +0200 is 10:45:26 UTC, so it
  // reads 11:45:26. 12:45 -0130, with no seconds, is 14:15:00 UTC and reads 15:15:00. An ISO date,
  // an impossible 31 Feb and a plain word each come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Tue, 15 Nov 1994 12:45:26 GMT", "1994-11-15 13:45:26"},
      {"15 Nov 1994 12:45:26 +0200", "1994-11-15 11:45:26"},
      {"Tue, 15 Nov 1994 12:45 -0130", "1994-11-15 15:15:00"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"Tue, 31 Feb 1994 12:45:26 GMT", "Tue, 31 Feb 1994 12:45:26 GMT"},
      {"yesterday", "yesterday"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dav::modification_text(in), out) << in;
}

// A date is read without the zone; the local text is made once from the instant, so the two instants
// of a repeated hour read the same but keep apart.
TEST_F(LocalZone, ListingTimesKeepTheirInstants) {
  // The zone moves to two hours east on the last Sunday of March and back at 03:00 on the last
  // Sunday of October. So 00:30 and 01:30 UTC on 29 Oct 2023 both read 02:30 local, while their
  // instants stay 3600 seconds apart. 01:00 UTC on 26 Mar is the switch itself and reads 03:00.
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto body =
      "<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/d/a</D:href><D:getlastmodified>Sun, 29 Oct 2023 00:30:00 GMT"
      "</D:getlastmodified></D:response>"
      "<D:response><D:href>/d/b</D:href><D:getlastmodified>Sun, 29 Oct 2023 01:30:00 GMT"
      "</D:getlastmodified></D:response>"
      "<D:response><D:href>/d/c</D:href><D:getlastmodified>Sun, 26 Mar 2023 01:00:00 +0000"
      "</D:getlastmodified></D:response>"
      "<D:response><D:href>/d/d</D:href><D:getlastmodified>Mon, 29 Feb 2100 00:00:00 GMT"
      "</D:getlastmodified></D:response>"
      "<D:response><D:href>/d/e</D:href><D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT"
      "</D:getlastmodified></D:response></D:multistatus>";
  const auto l = dav::scan_listing(body, "http://h/d");
  // No getcontentlength gives size 0. The last field is the instant in seconds since 1970, empty
  // when the date does not parse, in which case the date text is kept as it came.
  const std::vector<dav::FileItem> want = {
      {"a", 0, "2023-10-29 02:30:00", 1698539400},
      {"b", 0, "2023-10-29 02:30:00", 1698543000},
      {"c", 0, "2023-03-26 03:00:00", 1679792400},
      {"d", 0, "Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // 2100 is no leap year
      {"e", 0, "1970-01-01 01:00:00", 0},
  };
  EXPECT_EQ(l.files, want);
}

// Names that are not UTF-8 read as U+FFFD for display; the bytes mode keeps what the server sent, so
// two names that read the same stay apart.
TEST(WebDavListing, NamesAsTextOrAsBytes) {
  // In Text mode, caf%E9 and caf%EF%BF%BD both show U+FFFD, while Bytes mode keeps the %E9 byte
  // apart. The collection entry becomes a folder named without its trailing slash.
  const auto body =
      "<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/dav/caf%E9.txt</D:href></D:response>"
      "<D:response><D:href>/dav/caf%EF%BF%BD.txt</D:href></D:response>"
      "<D:response><D:href>/dav/d%FF/</D:href><D:collection/></D:response></D:multistatus>";
  const auto text = dav::scan_owned_listing(body, "http://h/dav/", dav::Names::Text);
  const auto bytes = dav::scan_owned_listing(body, "http://h/dav/", dav::Names::Bytes);
  ASSERT_EQ(text.files.size(), 2u);
  ASSERT_EQ(bytes.files.size(), 2u);
  EXPECT_EQ(text.files[0].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(text.files[1].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(bytes.files[0].name, "caf\xE9.txt");
  EXPECT_EQ(bytes.files[1].name, "caf\xEF\xBF\xBD.txt");
  ASSERT_EQ(bytes.folders.size(), 1u);
  EXPECT_EQ(bytes.folders[0].name, "d\xFF");
  // A folder whose own name is not UTF-8 still knows its children.
  const auto inside = dav::scan_owned_listing("<D:response><D:href>/dav/d%FF/x</D:href></D:response>",
                                              "http://h/dav/d%FF", dav::Names::Bytes);
  ASSERT_EQ(inside.files.size(), 1u);
  EXPECT_EQ(inside.files[0].name, "x");
}

// A reply fed as it arrives, cut anywhere (inside a tag, a prefix, an escape or a UTF-8 sequence), reads
// as the whole text does.
TEST(WebDavListing, ScannedAsItArrivesWhereverItIsCut) {
  // One body holds a UTF-8 BOM, an XML prolog, "D:" and "d:" prefixes, an "lp1:" property prefix,
  // an &amp; entity, an encoded %E9, a raw invalid byte and a last response with no closing tag.
  const std::string body =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/dav/d/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "</D:prop></D:propstat></D:response>"
      "<D:response><D:href>/dav/d/Gr%C3%BC%C3%9Fe%20&amp;%20caf%E9</D:href><D:propstat><D:prop>"
      "<lp1:getcontentlength>12</lp1:getcontentlength><D:getlastmodified>Tue, 15 Nov 1994 12:45:26 GMT"
      "</D:getlastmodified></D:prop></D:propstat></D:response>\n"
      "<d:response><d:href>/dav/d/sub/</d:href><d:resourcetype><d:collection /></d:resourcetype></d:response>"
      "<D:response><D:href>/dav/d/bad\xE9name</D:href><D:getcontentlength>7</D:getcontentlength></D:response>"
      "<D:response><D:href>/dav/d/last</D:href></D:multistatus>";
  // The reference listing is scanned from text already decoded by decode_body, while the
  // ListingScanner below receives raw bytes and must reach the same entries.
  const auto whole = dav::scan_owned_listing(dav::decode_body(body, "text/xml"), "http://h/dav/d");
  ASSERT_EQ(whole.files.size(), 3u);
  ASSERT_EQ(whole.folders.size(), 1u);
  // The raw \xE9 in the href appears as U+FFFD. The response left unclosed at the end still counts
  // as the third file, and "/dav/d/" is dropped as the folder itself.
  EXPECT_EQ(whole.files[1].name, "bad\xEF\xBF\xBDname");
  const auto same = [&](const dav::Listing& l, const std::string& how) {
    EXPECT_EQ(l.folders, whole.folders) << how;
    EXPECT_EQ(l.files, whole.files) << how;
  };
  // Every split point is tried, from an empty first feed to an empty second feed. A scanner fed
  // one byte at a time follows.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    dav::ListingScanner scanner("http://h/dav/d");
    scanner.feed(std::string_view(body).substr(0, cut));
    scanner.feed(std::string_view(body).substr(cut));
    same(scanner.finish(), "cut at " + std::to_string(cut));
  }
  dav::ListingScanner bytewise("http://h/dav/d");
  for (char c : body) bytewise.feed(std::string_view(&c, 1));
  same(bytewise.finish(), "byte by byte");
  // The Content-Type and the first bytes decide whether a reply can be fed as it arrives. A
  // declared utf-8, no charset, or a UTF-8 BOM qualify. A UTF-16 BOM, or any other declared
  // charset, does not.
  EXPECT_TRUE(dav::streams_as_utf8("application/xml; charset=\"utf-8\"", "<?x"));
  EXPECT_TRUE(dav::streams_as_utf8("text/xml", "\xEF\xBB\xBF"));
  EXPECT_FALSE(dav::streams_as_utf8("text/xml", "\xFF\xFE<"));
  EXPECT_FALSE(dav::streams_as_utf8("text/xml; charset=ISO-8859-1", "<?x"));
  EXPECT_FALSE(dav::streams_as_utf8("text/xml; charset=utf-16", "<\0?"));
}

// One response element of a PROPFIND reply, with the DAV prefix `p` ("" for a default namespace).
std::string response(const std::string& p, const std::string& href, bool folder, const std::string& length = "",
                     const std::string& date = "", const std::string& prop_prefix = "") {
  // Property elements may carry their own prefix while the structural elements and collection keep
  // p. An empty prop_prefix reuses p.
  const std::string q = prop_prefix.empty() ? p : prop_prefix;
  std::string r = "<" + p + "response><" + p + "href>" + href + "</" + p + "href><" + p + "propstat><" + p + "prop>";
  r += folder ? "<" + q + "resourcetype><" + p + "collection/></" + q + "resourcetype>" : "<" + q + "resourcetype/>";
  // An empty length or date leaves that property out of the response entirely.
  if (!length.empty()) r += "<" + q + "getcontentlength>" + length + "</" + q + "getcontentlength>";
  if (!date.empty()) r += "<" + q + "getlastmodified>" + date + "</" + q + "getlastmodified>";
  r += "</" + p + "prop></" + p + "propstat></" + p + "response>\n";
  return r;
}

std::string multistatus(const std::string& p, const std::string& body) {
  // The declared prefix is p minus its last character, so every non-empty p must end in ":". An
  // empty p declares DAV: as the default namespace.
  const std::string ns = p.empty() ? " xmlns=\"DAV:\"" : " xmlns:" + p.substr(0, p.size() - 1) + "=\"DAV:\"";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + p + "multistatus" + ns + ">\n" + body + "</" + p +
         "multistatus>";
}

TEST(WebDavListing, EveryPrefixGivesTheSameEntries) {
  const char* date = "Tue, 15 Nov 1994 12:45:26 GMT";
  // Four element prefixes times two property prefixes make eight bodies, each of which must give
  // the same entries.
  for (const std::string p : {"", "D:", "d:", "ns0:"}) {
    for (const std::string props : {"", "lp1:"}) {
      const auto body = multistatus(p, response(p, "/dav/docs/", true, "", date, props) +
                                           response(p, "/dav/docs/a.txt", false, "5", date, props) +
                                           response(p, "/dav/docs/sub/", true, "", "", props) +
                                           response(p, "/dav/docs/b.bin", false, " 1024 ", "", props));
      const auto l = dav::scan_listing(body, "http://h/dav/docs");
      SCOPED_TRACE("prefix " + p + " props " + props);
      ASSERT_EQ(l.folders.size(), 1u);
      EXPECT_EQ(l.folders[0], (dav::FolderItem{"sub", "", std::nullopt}));
      ASSERT_EQ(l.files.size(), 2u);
      // The folder itself is dropped, and " 1024 " is trimmed to 1024. An entry with no date has
      // empty text and no instant.
      EXPECT_EQ(l.files[0], (dav::FileItem{"a.txt", 5, "1994-11-15 12:45:26", 784903526}));
      EXPECT_EQ(l.files[1], (dav::FileItem{"b.bin", 1024, "", std::nullopt}));
    }
  }
}

TEST(WebDavListing, NamesOrderAndSelf) {
  const std::string p = "D:";
  // Hrefs mix absolute paths and full URLs, with and without an explicit port 80. Both spellings
  // of the folder are dropped, and so are "/" and an empty href.
  const auto body =
      multistatus(p, response(p, "/dav/docs", true) + response(p, "http://h/dav/docs/", true) +
                         response(p, "/dav/docs/f1", false, "1") + response(p, "/dav/docs/My%20Files/", true) +
                         response(p, "/dav/docs/f2", false, "2") + response(p, "http://h:80/dav/docs/d2/", true) +
                         response(p, "/dav/docs/Tom%20&amp;%20Jerry.txt", false, "3") +
                         response(p, "/dav/docs/a%23b%3Fc%25.txt", false, "4") + response(p, "/", true) +
                         response(p, "", false) + response(p, "/dav/docs/f1", false, "1"));
  const auto l = dav::scan_listing(body, "http://h/dav/docs/");
  std::vector<std::string> folders, files;
  for (const auto& f : l.folders) folders.push_back(f.name);
  for (const auto& f : l.files) files.push_back(f.name);
  EXPECT_EQ(folders, (std::vector<std::string>{"My Files", "d2"}));
  // Entries keep reply order, and the repeated "f1" is listed twice. Names are entity- and
  // percent-decoded once, so "&amp;" gives "&" and %23%3F%25 gives "#?%".
  EXPECT_EQ(files, (std::vector<std::string>{"f1", "f2", "Tom & Jerry.txt", "a#b?c%.txt", "f1"}));
}

TEST(WebDavListing, OnlyTheFoldersOwnChildren) {
  const std::string p = "D:";
  // Kept only when the decoded path is one segment directly under the folder. Dropped rows include
  // "." and "..", even when encoded, anything below "./", parents, other trees, deeper paths, an
  // encoded slash, and the sibling "docsx" that merely shares the prefix. A relative href resolves
  // against the folder, and a backslash is an ordinary character.
  const std::pair<const char*, bool> hrefs[] = {
      {"/dav/docs/", false},
      {"/dav/docs/.", false},
      {"/dav/docs/..", false},
      {"/dav/docs/%2e%2E", false},
      {"/dav/docs/./x", false},
      {"/dav/", false},
      {"/", false},
      {"/other/x.txt", false},
      {"/dav/docs/sub/deep.txt", false},
      {"/dav/docs/sl%2Fash", false},
      {"/dav/docsx/y", false},
      {"http://h/dav/docs/full.txt", true},
      {"/dav/docs/..%5Cup.txt", true},
      {"/dav/docs/a\\b", true},
      {"rel.txt", true},
      {"/dav/docs/kid/", true},
      // A query or a fragment names no entry: these are the folder itself.
      {"/dav/docs/?", false},
      {"/dav/docs/#", false},
      {"/dav/docs/?x=1", false},
      {"?", false},
      {"http://h/dav/docs/#top", false},
      // Decoded once: "%253F" is the name "%3F", and an encoded "?" or "#" is part of the name.
      {"/dav/docs/%253F", true},
      {"/dav/docs/q%3F", true},
      {"/dav/docs/h%23?v=2", true},
      // Servers send ";" raw in a name (apache2 and rclone both list "a;b" so).
      {"/dav/docs/a;b", true},
  };
  std::string body;
  for (const auto& [href, kept] : hrefs) body += response(p, href, false, "1");
  // The base has no trailing slash, unlike the previous test, and its children must still match.
  const auto l = dav::scan_listing(multistatus(p, body), "http://h/dav/docs");
  std::vector<std::string> names;
  for (const auto& f : l.files) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"full.txt", "..\\up.txt", "a\\b", "rel.txt", "kid", "%3F", "q?", "h#", "a;b"}));
}

TEST(WebDavListing, LengthsAndDates) {
  const std::string p = "D:";
  // Lengths parse as unsigned 64-bit decimal after trimming, and a leading "+" is accepted. A
  // minus sign, trailing units, overflow past 2^64-1 or an absent length give 0, while the entry
  // itself is still listed.
  const std::pair<const char*, std::uint64_t> lengths[] = {
      {"1024", 1024},
      {" 7 ", 7},
      {"+5", 5},
      {"-1", 0},
      {"12kB", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"", 0},
  };
  std::string body;
  // Building each href from its length text makes every row a distinct entry, so files[i] lines up
  // with lengths[i].
  for (const auto& [text, n] : lengths) body += response(p, std::string("/f") + text, false, text);
  body += response(p, "/nodate", false, "1", "not a date");
  const auto l = dav::scan_listing(multistatus(p, body), "http://h/");
  // The extra entry is "/nodate", whose unparsable date is kept as text.
  ASSERT_EQ(l.files.size(), std::size(lengths) + 1);
  for (std::size_t i = 0; i < std::size(lengths); ++i)
    EXPECT_EQ(l.files[i].size, lengths[i].second) << lengths[i].first;
  EXPECT_EQ(l.files.back().modified, "not a date");
}

TEST(WebDavListing, RepliesWithoutResponsesGiveNothing) {
  // Empty text, an HTML page, an empty multistatus and a response whose href is never closed all
  // yield no entries.
  for (const char* body : {"", "<html><body>It works</body></html>", "<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>",
                           "<response><href>"})
    EXPECT_TRUE(dav::scan_listing(body, "http://h/").files.empty() &&
                dav::scan_listing(body, "http://h/").folders.empty())
        << body;
}

}  // namespace
