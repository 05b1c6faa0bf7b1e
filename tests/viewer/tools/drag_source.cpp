// A window that starts dragging the files named on its command line when a mouse button is
// pressed in it: the other end of a drop for the end-to-end window test (no file manager there).
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

namespace {
class DragSource : public QWidget {
public:
    explicit DragSource(QList<QUrl> Urls) : urls_(std::move(Urls)) {
        setWindowTitle("drag-source");
        setFixedSize(80, 80);
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        // Owned by this window, not the stack: Qt's X11 drag still hands out the data after
        // exec() has returned, until the target reports the drop finished.
        auto* drag = new QDrag(this);
        auto mime = std::make_unique<QMimeData>();
        mime->setUrls(urls_);
        drag->setMimeData(mime.release());  // the drag owns its data
        drag->exec(Qt::CopyAction);
    }

private:
    QList<QUrl> urls_;
};
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    DragSource window(urls);
    window.move(0, 0);
    window.show();
    return QApplication::exec();
}
