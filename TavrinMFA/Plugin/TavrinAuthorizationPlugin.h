#pragma once
// The bundle's host boundary: the exported create function, the interface table, and the plug-in instance
// that keeps the host's callback table.
#include "AuthorizationPluginInterface.h"
#include "tavrin/platform/Export.h"

// The plug-in instance handed to the host as its plug-in reference.
struct TavrinAuthorizationHostCallbackStore {
  const AuthorizationCallbacks* hostCallbacks = nullptr;  // borrowed from the host, never copied or freed
};

extern "C" {
TAVRIN_EXPORT OSStatus AuthorizationPluginCreate(const AuthorizationCallbacks* callbacks,
                                                 AuthorizationPluginRef* outPlugin,
                                                 const AuthorizationPluginInterface** outPluginInterface);
}

extern const AuthorizationPluginInterface kTavrinAuthorizationDispatchTable;

OSStatus TavrinReleaseHostCallbackStore(AuthorizationPluginRef inPlugin);
OSStatus TavrinAllocateMFAAttempt(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
                                  AuthorizationMechanismId mechanismId, AuthorizationMechanismRef* outMechanism);
OSStatus TavrinStartMFAAttempt(AuthorizationMechanismRef inMechanism);
OSStatus TavrinDeactivateMFAAttempt(AuthorizationMechanismRef inMechanism);
OSStatus TavrinReleaseMFAAttempt(AuthorizationMechanismRef inMechanism);
