#pragma once

#include <QLabel>

class QMouseEvent;

namespace kelvora {

// A label that looks and acts like a web link: blue, underlined, hand cursor, a click signal.
class TLinkLabel : public QLabel {
    Q_OBJECT

public:
    explicit TLinkLabel(QWidget* Parent = nullptr);

signals:
    void Clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* Event) override;
};

} // namespace kelvora
