// The service library grows with the remote-support, media, WebRTC and
// file-transfer subsystems; this unit keeps the archive non-empty until then.
namespace ostrel::service {
int service_library_anchor() { return 0; }
}  // namespace ostrel::service
