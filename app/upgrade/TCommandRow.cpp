/*
 * Builds a command row that owns its own device controller, and names the row by the controller's
 * address and HTTP port.
 */
#include "TCommandRow.h"

TCommandRow::TCommandRow() : m_ctx(std::make_unique<TDeviceItemCtx>(this)) {}

TCommandRow::~TCommandRow() = default;

QString TCommandRow::name() const
{
    return QString::fromStdString(m_ctx->device->address) + QLatin1Char(':') + QString::number(m_ctx->device->httpPort);
}
