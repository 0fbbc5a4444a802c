#pragma once

#include <QString>

// Orders two dotted firmware versions. Positive: the candidate is newer than the
// reference; negative: older, or either string is empty; zero: equal. Only the sign
// is meant for callers.
int compareFirmwareVersions(const QString& AReference, const QString& ACandidate);

// The version an image's file name carries, as the firmware storage names its images
// ("brisca-fw_2.1.0.zlm" is 2.1.0): the last dotted number of at least two parts in the
// name without its extension, or an empty string.
QString versionFromFileName(const QString& AFileName);
