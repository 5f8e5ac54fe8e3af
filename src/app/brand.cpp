#include "app/brand.h"

#include <QApplication>
#include <QFile>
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

QColor templateColour() {
    return qApp ? qApp->palette().color(QPalette::WindowText) : QColor(Qt::black);
}

}  // namespace

QPixmap BrandIcon::mark() {
    static const QPixmap image = load(":/brand/TovrelinMark.svg", 22, 22);
    return image;
}

QPixmap BrandIcon::menu() {
    static const QColor colour = templateColour();
    static const QPixmap image = load(":/brand/TovrelinMenuBarTemplate.svg", 25, 18, &colour);
    return image;
}

QPixmap BrandIcon::activeMenu() {
    static const QColor colour = templateColour();
    static const QPixmap image = load(":/brand/TovrelinMenuBarActiveTemplate.svg", 25, 18, &colour);
    return image;
}

QPixmap BrandIcon::connected() {
    static const QColor colour = templateColour();
    static const QPixmap image = load(":/brand/ScreenConnected.svg", 25, 18, &colour);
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
    QRcode* code = QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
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
