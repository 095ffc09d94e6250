#include "operations/windows_process_scripts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel::core::windows_process {
namespace {

TEST(WindowsProcessScripts, WrapperAndBootstrapAreTheFixedTexts) {
  EXPECT_EQ(kWrapperPrefix,
      "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Co"
      "nsole]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LASTEXITCODE = 0; try { &"
      " { ");
  EXPECT_EQ(kWrapperSuffix,
      " }; if (-not $?) { exit 1 }; exit $LASTEXITCODE } catch { [Console]::Error.WriteLine($_.To"
      "String()); exit 1 }");
  EXPECT_EQ(kStdinBootstrap,
      "$enc = [Console]::In.ReadLine(); $body = [Text.Encoding]::Unicode.GetString([Convert]::Fro"
      "mBase64String($enc)); [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false);"
      " $OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LAS"
      "TEXITCODE = 0; try { & ([ScriptBlock]::Create($body)); if (-not $?) { exit 1 }; exit $LAST"
      "EXITCODE } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 }");
  EXPECT_EQ(kStdinBootstrap.size(), 430u);
}

TEST(WindowsProcessScripts, WrapAndUnwrap) {
  const std::string script = "Write-Output \"a\"\n  'b' }; exit 9; & { ";
  const std::string wrapped = wrap_script(script);
  EXPECT_EQ(wrapped, std::string(kWrapperPrefix) + script + std::string(kWrapperSuffix));
  ASSERT_TRUE(unwrap_script(wrapped));
  EXPECT_EQ(*unwrap_script(wrapped), script);
  EXPECT_EQ(unwrap_script(wrap_script("")), std::string_view());

  // Anything but the exact wrapper is not one.
  const std::string not_wrapped[] = {
      script,
      std::string(kWrapperPrefix),
      " " + wrapped,
      wrapped + " ",
      std::string(kWrapperPrefix) + std::string(kWrapperSuffix.substr(1)),
  };
  for (const std::string& text : not_wrapped) {
    EXPECT_FALSE(unwrap_script(text)) << text;
  }
}

TEST(WindowsProcessScripts, Utf16leBase64) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"echo hi", "ZQBjAGgAbwAgAGgAaQA="},
      // Two-byte, three-byte and four-byte (surrogate pair) characters.
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80", "RwByAPwA3wBlACAArCA92ADe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_utf16le_base64(c.text), c.encoded) << c.text;
    auto decoded = decode_utf16le_base64(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, c.text);
  }
  // Ill-formed UTF-8 is sent as U+FFFD rather than dropped.
  EXPECT_EQ(decode_utf16le_base64(encode_utf16le_base64("a\xFFz")), "a\xEF\xBF\xBDz");
  // An unpaired surrogate arrives as U+FFFD.
  EXPECT_EQ(decode_utf16le_base64("PdhhAA=="), "\xEF\xBF\xBD" "a");
  for (std::string_view bad : {"ZQBjAGgAbwAgAGgAaQA", "ZQBj AGgA", "ZQBjAGgAbwAgAGgAaQA=="}) {
    EXPECT_FALSE(decode_utf16le_base64(bad)) << bad;
  }
}

TEST(WindowsProcessScripts, CommandLineForms) {
  const std::string script = "echo \"x\"";
  const auto encoded = encoded_command_arguments(script);
  ASSERT_EQ(encoded.size(), 5u);
  EXPECT_EQ(encoded[0], "-NoLogo");
  EXPECT_EQ(encoded[1], "-NoProfile");
  EXPECT_EQ(encoded[2], "-NonInteractive");
  EXPECT_EQ(encoded[3], "-EncodedCommand");
  EXPECT_EQ(decode_utf16le_base64(encoded[4]), wrap_script(script));

  const auto stdin_form = stdin_command_arguments();
  ASSERT_EQ(stdin_form.size(), 5u);
  EXPECT_EQ(stdin_form[3], "-Command");
  EXPECT_EQ(stdin_form[4], kStdinBootstrap);
  EXPECT_EQ(decode_utf16le_base64(stdin_script_payload(script)), wrap_script(script));
}

}  // namespace
}  // namespace ostrel::core::windows_process
