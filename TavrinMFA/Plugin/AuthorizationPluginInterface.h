#pragma once
// The authorization plug-in interface as the login host sees it: the records a host and a plug-in exchange,
// the result values and the status codes. Layouts and values match the host's ABI so a bundle built against
// this header can be loaded by it; the stand-in host (authhost/) uses the same header.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;

enum {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationInternal = -60008,
};

typedef uint32_t AuthorizationResult;
enum {
  kAuthorizationResultAllow = 0,
  kAuthorizationResultDeny = 1,
  kAuthorizationResultUndefined = 2,
  kAuthorizationResultUserCanceled = 3,
};

typedef struct TavrinOpaqueAuthorizationEngine* AuthorizationEngineRef;
typedef void* AuthorizationPluginRef;
typedef void* AuthorizationMechanismRef;
typedef void* AuthorizationSessionId;
typedef const char* AuthorizationString;
typedef AuthorizationString AuthorizationMechanismId;
typedef uint32_t AuthorizationContextFlags;

// A host-owned value: `length` bytes at `data` (no terminator implied).
typedef struct AuthorizationValue {
  size_t length;
  void* data;
} AuthorizationValue;

typedef struct AuthorizationValueVector {
  uint32_t count;
  AuthorizationValue* values;
} AuthorizationValueVector;

enum { kAuthorizationCallbacksVersion = 4, kAuthorizationPluginInterfaceVersion = 0 };

// Owned by the host and only borrowed by the plug-in. Entries after GetSessionId were added in later host
// versions; the plug-in calls none of them, but they keep the record the host's size.
typedef struct AuthorizationCallbacks {
  uint32_t version;
  OSStatus (*SetResult)(AuthorizationEngineRef inEngine, AuthorizationResult inResult);
  OSStatus (*RequestInterrupt)(AuthorizationEngineRef inEngine);
  OSStatus (*DidDeactivate)(AuthorizationEngineRef inEngine);
  OSStatus (*GetContextValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                              AuthorizationContextFlags* outContextFlags, const AuthorizationValue** outValue);
  OSStatus (*SetContextValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                              AuthorizationContextFlags inContextFlags, const AuthorizationValue* inValue);
  OSStatus (*GetHintValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                           const AuthorizationValue** outValue);
  OSStatus (*SetHintValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                           const AuthorizationValue* inValue);
  OSStatus (*GetArguments)(AuthorizationEngineRef inEngine, const AuthorizationValueVector** outArguments);
  OSStatus (*GetSessionId)(AuthorizationEngineRef inEngine, AuthorizationSessionId* outSessionId);
  OSStatus (*GetImmutableHintValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey,
                                    const AuthorizationValue** outValue);
  OSStatus (*GetLAContext)(AuthorizationEngineRef inEngine, const void** outValue);
  OSStatus (*GetTokenIdentities)(AuthorizationEngineRef inEngine, const void* context, const void** outValue);
  OSStatus (*GetTKTokenWatcher)(AuthorizationEngineRef inEngine, const void** outValue);
  OSStatus (*RemoveHintValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey);
  OSStatus (*RemoveContextValue)(AuthorizationEngineRef inEngine, AuthorizationString inKey);
} AuthorizationCallbacks;

typedef struct AuthorizationPluginInterface {
  uint32_t version;
  OSStatus (*PluginDestroy)(AuthorizationPluginRef inPlugin);
  OSStatus (*MechanismCreate)(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
                              AuthorizationMechanismId mechanismId, AuthorizationMechanismRef* outMechanism);
  OSStatus (*MechanismInvoke)(AuthorizationMechanismRef inMechanism);
  OSStatus (*MechanismDeactivate)(AuthorizationMechanismRef inMechanism);
  OSStatus (*MechanismDestroy)(AuthorizationMechanismRef inMechanism);
} AuthorizationPluginInterface;

// The one symbol a plug-in bundle must export.
typedef OSStatus (*AuthorizationPluginCreateFunction)(const AuthorizationCallbacks* callbacks,
                                                     AuthorizationPluginRef* outPlugin,
                                                     const AuthorizationPluginInterface** outPluginInterface);

#ifdef __cplusplus
}  // extern "C"
#endif
