/*
 * Checks that Emit's output keeps layout and types when read back both by Python's tomllib and by
 * Parse, that awkward strings and keys survive a round trip, that invalid UTF-8 is refused, and
 * that parse errors carry a position. The Python check runs /usr/bin/python3 through the shell
 * with files in a temporary directory.
 */
#include "lib/toml/toml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvik::toml {
namespace {

// ReadBackWithPython has python's tomllib read text and print it as JSON
// with type tags, so the check does not depend on our own reader.
std::string ReadBackWithPython(const std::string& text) {
  // mkdtemp replaces the X's with a unique name and creates the directory; on failure the returned
  // text cannot match any expected output.
  char dir[] = "/tmp/orvik-toml-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string in = std::string(dir) + "/in.toml", out = std::string(dir) + "/out.txt";
  std::ofstream(in) << text;
  // The script tags every leaf with its Python type name, so 1.5 becomes 'float:1.5', while dicts
  // and lists keep their shape.
  std::string cmd = "/usr/bin/python3 -c 'import tomllib,sys,datetime\n"
                    "def t(v):\n"
                    " if isinstance(v,dict): return {k:t(x) for k,x in v.items()}\n"
                    " if isinstance(v,list): return [t(x) for x in v]\n"
                    " return type(v).__name__+\":\"+str(v)\n"
                    "print(t(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
                    in + " > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return (rc == 0 ? "" : "failed: ") + ss.str();
}

TEST(Toml, EmitLayoutAndTypesSurviveAnotherReader) {
  // The input has a byte order mark, CRLF line ends, a comment, all four date and time kinds,
  // inline tables inside an array, a quoted dotted key and an inline table under env.
  auto doc = Parse(
      "\xEF\xBB\xBF# a comment\r\n"
      "title = \"x\\ty\"\r\n"
      "n = 42\nf = 1.5\nwhole = 3.0\nbig = 1e300\non = true\n"
      "when = 1979-05-27T07:32:00Z\nlocal = 1979-05-27T07:32:00\nday = 1979-05-27\nclock = 07:32:00\n"
      "mixed = [1, \"a\", [true]]\n"
      "pts = [{x = 1}, {y = {z = 2}}]\n"
      "[mcp_servers.\"a.b c\"]\ncommand = \"npx\"\nenv = { KEY = \"v\" }\n"
      "[mcp_servers.plain]\nargs = [\"-y\"]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  auto text = Emit(*doc);
  ASSERT_TRUE(text) << text.error().message();
  // The inline table env becomes its own section, while the tables inside the pts array stay
  // inline because arrays stay on one line.
  EXPECT_EQ(*text,
            "big = 1e+300\n"
            "clock = 07:32:00\n"
            "day = 1979-05-27\n"
            "f = 1.5\n"
            "local = 1979-05-27T07:32:00\n"
            "mixed = [1, \"a\", [true]]\n"
            "n = 42\n"
            "on = true\n"
            "pts = [{ x = 1 }, { y = { z = 2 } }]\n"
            "title = \"x\\ty\"\n"
            "when = 1979-05-27T07:32:00Z\n"
            "whole = 3.0\n"
            "\n"
            "[mcp_servers]\n"
            "\n"
            "  [mcp_servers.\"a.b c\"]\n"
            "    command = \"npx\"\n"
            "\n"
            "    [mcp_servers.\"a.b c\".env]\n"
            "      KEY = \"v\"\n"
            "\n"
            "  [mcp_servers.plain]\n"
            "    args = [\"-y\"]\n");
  EXPECT_EQ(ReadBackWithPython(*text),
            "{'big': 'float:1e+300', 'clock': 'time:07:32:00', 'day': 'date:1979-05-27', 'f': 'float:1.5', "
            "'local': 'datetime:1979-05-27 07:32:00', 'mixed': ['int:1', 'str:a', ['bool:True']], 'n': 'int:42', "
            "'on': 'bool:True', 'pts': [{'x': 'int:1'}, {'y': {'z': 'int:2'}}], 'title': 'str:x\\ty', "
            "'when': 'datetime:1979-05-27 07:32:00+00:00', 'whole': 'float:3.0', 'mcp_servers': {'a.b c': "
            "{'command': 'str:npx', 'env': {'KEY': 'str:v'}}, 'plain': {'args': ['str:-y']}}}\n");
  // Our own reader agrees with what we wrote.
  auto again = Parse(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
}

TEST(Toml, HardStringsAndKeys) {
  Table doc;
  // The value holds a newline, quotes, a backslash, 0x01, DEL and a two-byte é, so that every
  // branch of Quote is used.
  doc["quote\"d"] = Value(std::string("line\nbreak \"q\" \\ \x01 \x7f \xC3\xA9"));
  doc[""] = Value(int64_t{-7});
  auto text = Emit(doc);
  ASSERT_TRUE(text);
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(ReadBackWithPython(*text).rfind("failed", 0), std::string::npos);

  // A lone 0xff byte is not valid UTF-8, so Emit must fail; an empty document gives the empty
  // text.
  doc["bad"] = Value(std::string("\xff"));
  EXPECT_FALSE(Emit(doc));
  EXPECT_EQ(*Emit(Table{}), "");
}

TEST(Toml, ParseErrorsNameThePlace) {
  // Cases: a missing value, a table defined twice, an unterminated string and a missing key.
  for (const char* bad : {"a = ", "[a]\nb = 1\n[a]\nb = 2\n", "a = \"x\nb = 1", "= 1"}) {
    SCOPED_TRACE(bad);
    auto doc = Parse(bad);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message().find("line "), std::string::npos);
  }
}

}  // namespace
}  // namespace orvik::toml
