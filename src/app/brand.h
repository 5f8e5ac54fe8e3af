#pragma once
// Brand images compiled in through Qt's resource system, the shared body font, and the QR code
// image of a text. A missing or unreadable image gives an empty (transparent) image of the
// stated size: the tray and the windows still work without their artwork.

#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace tovrelin::app {

namespace BrandIcon {
QPixmap mark();  // 22 x 22
// The tray's images, 24 x 24: a white glyph on the brand's blue tile, readable on any panel.
QPixmap menu();
QPixmap activeMenu();
QPixmap connected();  // a viewer is connected
// Loads `resource` at `width` x `height`; `templateColour` recolours a template image.
QPixmap load(const QString& resource, int width, int height, const QColor* templateColour = nullptr);
}  // namespace BrandIcon

namespace AppTypography {
QFont body();  // the system font at 14
}  // namespace AppTypography

// Qt takes the user's locale for the C library when it starts; numbers written into logs and
// files must not follow it (a German locale writes 1,5). Called right after the application
// object is made.
void keepNumbersLocaleIndependent();

// The QR code of `text` (UTF-8, error correction M) at 8 pixels per module without margin; a null
// image when the text cannot be encoded.
QImage pairingQRCode(const std::string& text);

}  // namespace tovrelin::app
