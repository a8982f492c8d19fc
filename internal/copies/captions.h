#pragma once

#include <string>
#include <vector>

#include "internal/copies/chapters.h"
#include "internal/platform/error.h"

// The captions beside a video: its chapters as WebVTT, one cue per chapter,
// for a player that shows no chapter list.
namespace tapeloom::copies {

std::string webVtt(const std::vector<Chapter>& chapters);

// Writes the captions, whole or not at all: a reader never finds half a file.
Status writeCaptions(const std::string& output, const std::vector<Chapter>& chapters);

}  // namespace tapeloom::copies
