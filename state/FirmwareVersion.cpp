#include "FirmwareVersion.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Empty parts, letters and numbers beyond 32 bits all count as 0.
int versionPart(const QString& APart)
{
    bool ok = false;
    const int value = APart.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

int compareFirmwareVersions(const QString& AReference, const QString& ACandidate)
{
    // An empty version never counts as newer, so the filter never hides it.
    if (ACandidate.isEmpty() || AReference.isEmpty())
        return -1;

    const QStringList reference = AReference.split(QLatin1Char('.'));
    const QStringList candidate = ACandidate.split(QLatin1Char('.'));
    const int common = qMin(reference.size(), candidate.size());
    for (int i = 0; i < common; ++i) {
        const int ref = versionPart(reference.at(i));
        const int cand = versionPart(candidate.at(i));
        if (cand < ref)
            return -(i + 1);
        if (cand > ref)
            return i + 1;
    }
    if (candidate.size() == reference.size())
        return 0;
    // Extra parts make a version newer, even when they are zero.
    return candidate.size() > reference.size() ? int(candidate.size()) : -int(reference.size());
}

QString versionFromFileName(const QString& AFileName)
{
    // Digits glued to letters ("v2.1.0") still count; a trailing ".beta" does not hide the number.
    static const QRegularExpression dotted(QStringLiteral("(?<![0-9.])([0-9]+(?:\\.[0-9]+)+)(?![0-9]|\\.[0-9])"));
    const QString name = QFileInfo(AFileName).completeBaseName();
    QString last;
    QRegularExpressionMatchIterator it = dotted.globalMatch(name);
    while (it.hasNext())
        last = it.next().captured(1);
    return last;
}
