#pragma once

#include <QPixmap>
#include <QSize>

namespace kelvora {

// The product logo and the warning sign of the console, drawn from the program's own SVG images.
QPixmap KelvoraLogo(QSize Size);
QPixmap WarningSign(QSize Size);

} // namespace kelvora
