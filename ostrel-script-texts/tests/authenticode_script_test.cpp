// The signature script compared with an independent copy of its text: one
// changed character and PowerShell prints something else, or the stand-in no
// longer recognises it.
#include "ostrel/script_texts/authenticode_script.hpp"

#include <gtest/gtest.h>

namespace ostrel::script_texts {
namespace {

TEST(AuthenticodeScript, TextIsExactlyTheFixedScript) {
  constexpr std::string_view kGolden =
      R"($s=Get-AuthenticodeSignature -LiteralPath $env:OSTREL_MSI_PATH; $t=''; if ($null -ne $s.SignerCertificate) )"
      R"({ $t=$s.SignerCertificate.Thumbprint }; [Console]::Out.WriteLine("OSTREL_AUTHENTICODE|$($s.Status)|$t"))";
  EXPECT_EQ(kAuthenticodeIdentityScript, kGolden);
  EXPECT_EQ(kAuthenticodeIdentityScript.size(), 210u);
  EXPECT_NE(kAuthenticodeIdentityScript.find(std::string("$env:") + std::string(kAuthenticodePathVariable)),
            std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::script_texts
