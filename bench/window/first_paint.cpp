// Time from building the window to its first paint, beside the same window
// with its two file pickers built up front as it once did, interleaved in
// one run so that both see the same machine.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "form1.h"

namespace {

class PaintSeen : public QObject {
public:
    bool seen = false;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            seen = true;
        return false;
    }
};

void buildPickers(QWidget* form) {
    for (const bool saving : {false, true}) {
        auto* dialog = new QFileDialog(form);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog->setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    }
}

// Shows the window (with the pickers built first, when asked) and waits for
// its first paint.
void showUntilPainted(Quorvane::Form1& form, bool pickersFirst) {
    if (pickersFirst)
        buildPickers(&form);
    PaintSeen paint;
    form.installEventFilter(&paint);
    form.show();
    while (!paint.seen)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    form.removeEventFilter(&paint);
}

// From building the window to its first paint, in milliseconds.
double timeToFirstPaint(bool pickersFirst) {
    QElapsedTimer clock;
    clock.start();
    Quorvane::Form1 form;
    showUntilPainted(form, pickersFirst);
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void firstPaint(benchmark::State& state, bool pickersFirst) {
    for (auto _ : state) {
        Quorvane::Form1 form;
        showUntilPainted(form, pickersFirst);
        state.PauseTiming();
        form.hide();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_FirstPaint(benchmark::State& state) {
    firstPaint(state, false);
}
void BM_FirstPaintPickersBuiltFirst(benchmark::State& state) {
    firstPaint(state, true);
}
BENCHMARK(BM_FirstPaint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPaintPickersBuiltFirst)->Unit(benchmark::kMillisecond);

}  // namespace

// --once [pickers-first]: the first window of a fresh process, as a person
// starting the program sees it; prints the milliseconds.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc >= 2 && QByteArray(argv[1]) == "--once") {
        std::printf("%.2f\n", timeToFirstPaint(argc >= 3));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
