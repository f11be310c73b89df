/*
 * Draws the console's two images from SVG markup held in the program. Each public function hands
 * its own markup and the requested size to one helper, which paints the picture scaled over a
 * transparent pixmap of that size. Nothing is cached, so each call renders anew.
 */
#include "console/ConsoleImages.h"

#include <QByteArray>
#include <QPainter>
#include <QSvgRenderer>

namespace kelvora {

namespace {

// A to-do card with a ticked box and two lines, over a house roof: lists for the home.
constexpr char LogoSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 66 66">
  <rect x="1" y="1" width="64" height="64" rx="12" fill="#1f6fb2"/>
  <path d="M9 31 L33 10 L57 31" fill="none" stroke="#ffffff" stroke-width="5" stroke-linecap="round"
        stroke-linejoin="round"/>
  <rect x="15" y="29" width="36" height="28" rx="3" fill="#ffffff"/>
  <rect x="19" y="34" width="8" height="8" rx="1.5" fill="none" stroke="#1f6fb2" stroke-width="2"/>
  <path d="M20.5 37.5 L23 40 L28.5 32.5" fill="none" stroke="#2e9e44" stroke-width="2.6"
        stroke-linecap="round" stroke-linejoin="round"/>
  <rect x="30" y="36.5" width="17" height="3" rx="1.5" fill="#1f6fb2"/>
  <rect x="19" y="46" width="8" height="8" rx="1.5" fill="none" stroke="#1f6fb2" stroke-width="2"/>
  <rect x="30" y="48.5" width="13" height="3" rx="1.5" fill="#9bbad6"/>
</svg>)";

// Its view box is 16 by 18, the same proportions as the 16 by 18 pixmap the settings window asks
// for, so the sign is drawn without stretching.
constexpr char WarningSvg[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 18">
  <path d="M8 1.5 L15.2 15.5 H0.8 Z" fill="#f2c200" stroke="#7a5c00" stroke-width="1"
        stroke-linejoin="round"/>
  <rect x="7.1" y="6" width="1.8" height="5.5" rx="0.6" fill="#202020"/>
  <circle cx="8" cy="13.3" r="1" fill="#202020"/>
</svg>)";

// The renderer fills the painter's whole viewport, so a size with other proportions than the view
// box stretches the picture. The transparent fill keeps everything outside the drawing
// see-through.
QPixmap Render(const char* Svg, QSize Size) {
    QSvgRenderer renderer{QByteArray(Svg)};
    QPixmap pixmap(Size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return pixmap;
}

} // namespace

QPixmap KelvoraLogo(QSize Size) {
    return Render(LogoSvg, Size);
}

QPixmap WarningSign(QSize Size) {
    return Render(WarningSvg, Size);
}

} // namespace kelvora
