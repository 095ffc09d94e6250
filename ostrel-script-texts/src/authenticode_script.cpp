#include "ostrel/script_texts/authenticode_script.hpp"

namespace ostrel::script_texts {

const std::string_view kAuthenticodeIdentityScript =
    "$s=Get-AuthenticodeSignature -LiteralPath $env:OSTREL_MSI_PATH; $t=''; "
    "if ($null -ne $s.SignerCertificate) { $t=$s.SignerCertificate.Thumbprint }; "
    "[Console]::Out.WriteLine(\"OSTREL_AUTHENTICODE|$($s.Status)|$t\")";

}  // namespace ostrel::script_texts
