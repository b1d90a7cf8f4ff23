// zfw info --timeline: a picture of a recording, measurement time against
// sample number for video and audio, with key frames, empty frames and the
// gaps between recorded parts marked.
#pragma once

#include <string>

#include "AviFacts.h"

// The picture's layout: each stream gets a panel of the same width; sample n
// of count lies at column TimelineColumn(n, count).
constexpr int kTimelineWidth = 1200;
constexpr int kTimelinePanelHeight = 300;
constexpr int kTimelineLeft = 90;
constexpr int kTimelineRight = 30;
int TimelineColumn(int sample, int count);

// The colours of the marks (0xRRGGBB), so that readers of the picture can find them.
constexpr unsigned kTimelineGapColour = 0xE07000;
constexpr unsigned kTimelineEmptyColour = 0xD01010;
constexpr unsigned kTimelineKeyColour = 0x1060D0;

// False where zfw was built without the drawing library.
bool TimelineAvailable();
// Writes the PNG; false with *error set when it cannot.
bool DrawTimeline(const FileFacts& facts, const std::string& png, std::string* error);
