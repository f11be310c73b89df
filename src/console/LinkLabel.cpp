/*
 * Styles a QLabel as a link when it is built, and turns a left-button release inside the label
 * into the Clicked signal.
 */
#include "console/LinkLabel.h"

#include <QMouseEvent>

namespace kelvora {

TLinkLabel::TLinkLabel(QWidget* Parent) : QLabel(Parent) {
    QFont linkFont = font();
    linkFont.setUnderline(true);
    setFont(linkFont);
    QPalette linkPalette = palette();
    linkPalette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(linkPalette);
    setCursor(Qt::PointingHandCursor);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
    QLabel::mouseReleaseEvent(Event);
    // A release outside the label's rectangle emits nothing, as when the press is dragged off it.
    if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
        emit Clicked();
}

} // namespace kelvora
