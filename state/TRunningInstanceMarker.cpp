/*
 * Opens a marker file, creating it if needed, in the user's runtime directory or else the
 * temporary directory. It then holds a shared flock on that file through a static descriptor for
 * the rest of the process.
 */
#include "TRunningInstanceMarker.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int TRunningInstanceMarker::s_fd = -1;

QString TRunningInstanceMarker::markerPath()
{
    QString dir = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // An unset or missing XDG_RUNTIME_DIR falls back to the temporary directory, so every copy of
    // the program agrees on one path.
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath();
    return dir + QStringLiteral("/zlmupgrader_install_uninstall_mutex");
}

bool TRunningInstanceMarker::acquire()
{
    // Later calls return at once, so the file is opened and locked only once per process.
    if (s_fd >= 0)
        return true;
    const int fd = ::open(QFile::encodeName(markerPath()).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Without LOCK_NB, this waits for as long as another process holds an exclusive lock on the
    // file.
    if (::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return false;
    }
    // Deliberately never closed: the lock lasts as long as the process.
    s_fd = fd;
    return true;
}
