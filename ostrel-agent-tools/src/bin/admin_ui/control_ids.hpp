// The identifiers of the main window's controls, shared by the catalogue,
// the drawing rules and the window procedure.
#pragma once

namespace ostrel::admin_ui::ids {

inline constexpr int kNone = -1;
inline constexpr int kGatewayUrl = 101;        // edit
inline constexpr int kTypedFingerprint = 102;  // edit
inline constexpr int kApplyIdentity = 103;
inline constexpr int kBanner = 104;
inline constexpr int kRefresh = 105;
inline constexpr int kOpenLog = 106;
inline constexpr int kTrustedKey = 107;  // edit
inline constexpr int kExportBundle = 108;
inline constexpr int kIdentityStatus = 109;
inline constexpr int kPageOverview = 110;
inline constexpr int kPageConnection = 111;
inline constexpr int kPageIdentity = 112;
inline constexpr int kPageDiagnostics = 113;
inline constexpr int kReviewIdentity = 114;
inline constexpr int kOverviewOrigin = 115;  // edit
inline constexpr int kOverviewKey = 116;     // edit
inline constexpr int kCardService = 117;
inline constexpr int kCardHeartbeat = 118;
inline constexpr int kCardConsole = 119;
inline constexpr int kCardIdentity = 120;
inline constexpr int kSurfaceService = 121;
inline constexpr int kSurfaceHeartbeat = 122;
inline constexpr int kSurfaceConsole = 123;
inline constexpr int kSurfaceIdentity = 124;
inline constexpr int kPriority = 125;  // edit
inline constexpr int kCheckGateways = 126;
inline constexpr int kCheckResult = 127;  // edit
inline constexpr int kUseFor24Hours = 128;
inline constexpr int kClearOverride = 129;
inline constexpr int kAppearance = 130;
inline constexpr int kLogo = 131;
inline constexpr int kVersionLine = 132;
inline constexpr int kTraySwitch = 133;
inline constexpr int kTrayStatus = 134;
inline constexpr int kRowService = 301;
inline constexpr int kRowConsole = 302;
inline constexpr int kRowCredentials = 303;
inline constexpr int kRowConnection = 304;
inline constexpr int kRowGateway = 305;
inline constexpr int kDefenderProtection = 306;
inline constexpr int kDefenderTamper = 307;
inline constexpr int kDefenderExclusions = 308;
inline constexpr int kPathServiceHost = 309;
inline constexpr int kPathProvisioner = 310;
inline constexpr int kPathAdmin = 311;
inline constexpr int kOwnerServiceHost = 312;
inline constexpr int kOwnerProvisioner = 313;
inline constexpr int kOwnerAdmin = 314;
inline constexpr int kDefenderNote = 315;
inline constexpr int kExportStatus = 316;
inline constexpr int kDiagnosticsSwitch = 317;
inline constexpr int kRestartService = 318;
inline constexpr int kServiceActionStatus = 319;
// The log window's controls.
inline constexpr int kLogText = 201;    // edit
inline constexpr int kLogPath = 202;    // edit
inline constexpr int kLogPause = 203;
inline constexpr int kLogHeader = 204;
// An edit's frame surface is the edit's id plus this.
inline constexpr int kFrameOffset = 10000;

}  // namespace ostrel::admin_ui::ids
