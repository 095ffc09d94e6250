// The host-neutral part of the signature checks: the system's texts of the
// WinVerifyTrust answers and Get-AuthenticodeSignature's status words.
#include "ostrel/platform/authenticode.hpp"

namespace ostrel::platform {

std::string AuthenticodeError::message() const {
  switch (status) {
    case kTrustNoSignature: return "No signature was present in the subject.";
    case kTrustBadDigest: return "The digital signature of the object did not verify.";
    case kTrustUntrustedRoot:
      return "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
             "provider.";
    case kTrustSubjectFormUnknown: return "The form specified for the subject is not one supported or known by the specified trust provider.";
    default: return "Unspecified error";
  }
}

// Both hosts' readings give the status and the signer together; a pass
// without a signer it could read is no pass.
Result<AuthenticodeSigner, AuthenticodeError> verify_authenticode_file(const std::filesystem::path& file) {
  AuthenticodeSignature signature = read_authenticode_signature(file);
  if (signature.status != 0) return fail(AuthenticodeError{signature.status});
  if (!signature.signer) return fail(AuthenticodeError{kTrustFailure});
  return std::move(*signature.signer);
}

std::string_view signature_status(std::uint32_t status) {
  switch (status) {
    case 0: return "Valid";
    case kTrustNoSignature: return "NotSigned";
    case kTrustBadDigest: return "HashMismatch";
    case kTrustExplicitDistrust:
    case kTrustSubjectNotTrusted: return "NotTrusted";
    case kTrustSubjectFormUnknown: return "NotSupportedFileFormat";
    default: return "UnknownError";
  }
}

}  // namespace ostrel::platform
