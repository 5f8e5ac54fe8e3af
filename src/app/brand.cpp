#include "app/brand.h"

#include <QApplication>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <qrencode.h>

#include <clocale>

// Resources of a static library are registered by hand, once, before the first image is loaded.
static void registerBrandResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(brand);
        return true;
    }();
    (void)registered;
}

namespace tovrelin::app {

QPixmap BrandIcon::load(const QString& resource, int width, int height, const QColor* templateColour) {
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(int(width * scale), int(height * scale));
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    registerBrandResources();
    if (!QFile::exists(resource)) return pixmap;
    QSvgRenderer renderer(resource);
    if (!renderer.isValid()) return pixmap;
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, width, height));
        if (templateColour) {
            // A template keeps only its shape; the colour comes from where it is shown.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRectF(0, 0, width, height), *templateColour);
        }
    }
    return pixmap;
}

namespace {

// The tray's images: the template glyph in white on the brand's blue tile. A tray does not tell
// its background colour (and the application palette says nothing about the panel's), so the
// image brings its own background and reads on light and dark panels alike.
QPixmap trayTile(const QString& glyph) {
    constexpr int kSide = 24;
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap tile(int(kSide * scale), int(kSide * scale));
    tile.setDevicePixelRatio(scale);
    tile.fill(Qt::transparent);
    static const QColor white(Qt::white);
    const QPixmap image = BrandIcon::load(glyph, 20, 14, &white);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, kSide);
    fill.setColorAt(0, QColor(0x3b, 0x82, 0xf6));
    fill.setColorAt(1, QColor(0x1d, 0x4e, 0xd8));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(0.5, 0.5, kSide - 1, kSide - 1), 5.5, 5.5);
    painter.drawPixmap(QPointF(2, 5), image);
    return tile;
}

}  // namespace

QPixmap BrandIcon::mark() {
    static const QPixmap image = load(":/brand/TovrelinMark.svg", 22, 22);
    return image;
}

QPixmap BrandIcon::menu() {
    static const QPixmap image = trayTile(":/brand/TovrelinMenuBarTemplate.svg");
    return image;
}

QPixmap BrandIcon::activeMenu() {
    static const QPixmap image = trayTile(":/brand/TovrelinMenuBarActiveTemplate.svg");
    return image;
}

QPixmap BrandIcon::connected() {
    static const QPixmap image = trayTile(":/brand/ScreenConnected.svg");
    return image;
}

QFont AppTypography::body() {
    static const QFont font = [] {
        QFont base = qApp ? QApplication::font() : QFont();
        base.setPixelSize(14);
        return base;
    }();
    return font;
}

void keepNumbersLocaleIndependent() { std::setlocale(LC_NUMERIC, "C"); }

QImage pairingQRCode(const std::string& text) {
    QRcode* code =
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (!code) return {};
    constexpr int kScale = 8;
    const int modules = code->width;
    QImage image(modules * kScale, modules * kScale, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (!(code->data[y * modules + x] & 1)) continue;
            for (int dy = 0; dy < kScale; ++dy) {
                uchar* line = image.scanLine(y * kScale + dy);
                std::fill(line + x * kScale, line + (x + 1) * kScale, uchar(0));
            }
        }
    }
    QRcode_free(code);
    return image;
}

}  // namespace tovrelin::app
