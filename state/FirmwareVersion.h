#pragma once

#include <QString>

// Orders two dotted firmware versions. Positive: the candidate is newer than the
// reference; negative: older, or either string is empty; zero: equal. Only the sign
// is meant for callers.
int compareFirmwareVersions(const QString& AReference, const QString& ACandidate);
