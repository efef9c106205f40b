#pragma once
// Marks a symbol that the plug-in bundle exports; everything else has hidden visibility.
#define TAVRIN_EXPORT __attribute__((visibility("default")))
