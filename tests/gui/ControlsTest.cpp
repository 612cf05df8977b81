/*
 * Checks the skinned controls against the skin bitmaps: the sizes of the provider's images, when
 * the off-screen surface CSafeDC copies its picture to a target, hit testing and drawing in
 * CButtonGroup, the states, colour keys and hover polling of CSkinButtonEx, the results and
 * pointer notices of CButtonST, and the commands of CMyRichEdit. Drawing checks paint into a plain
 * QImage target or a CSafeDC picture and compare pixels with provider bitmaps. Widget checks run
 * under a shown parent, with replaceable function members standing in for the pointer position and
 * for grabbing the parent. The rich edit's font and colour choices come from a subclass that
 * overrides its two chooser methods.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTextCursor>

#include "gui/controls/ButtonGroup.h"
#include "gui/controls/ButtonST.h"
#include "gui/controls/ColorStatic.h"
#include "gui/controls/MyRichEdit.h"
#include "gui/controls/SafeDC.h"
#include "gui/controls/SkinButtonEx.h"
#include "gui/skin/SkinProvider.h"

namespace kestrix {
namespace {

// Skin ids used as test bitmaps: an LCD digit (7 x 10) and the close button faces (19 x 20).
constexpr int kDigitEight = 370;
// Normal, hover and pressed faces of one button; each is 19 x 20, so a button sized from them has
// a known size.
constexpr int kCloseNormal = 386, kCloseHover = 384, kClosePressed = 385;
// An id with no skin bitmap: Bitmap returns a null image for it and the drawing calls report
// failure.
constexpr int kUnknownId = 9999;

// An RGB32 image of one colour, so any pixel a control did not touch still reads that colour.
QImage SolidTarget(int w, int h, QColor c) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(c);
    return img;
}

// ---- Skin ------------------------------------------------------------------------------------

TEST(Skin, EveryNamedIdHasItsStatedSize) {
    // Every id in a group is expected to have the same pixel size.
    struct Case {
        std::vector<int> ids;
        QSize size;
    };
    const std::vector<Case> cases = {
        {{325}, {800, 600}},
        {{453}, {157, 502}},
        {{502}, {270, 52}},
        {{386, 384, 385, 392, 390, 391}, {19, 20}},
        {{340, 343, 344, 345, 346, 347, 449, 450, 451, 461, 471, 476, 481, 486}, {113, 155}},
        {{306, 308, 307, 351, 353, 354, 311, 313, 312, 298, 300, 299, 499, 501, 500}, {155, 25}},
        {{276, 275, 274, 280, 279, 278, 288, 287, 286, 284, 283, 282, 292, 291,
          290, 438, 436, 437, 474, 475, 473, 479, 480, 478, 484, 485, 483, 489,
          490, 488, 444, 442, 443, 445, 447, 448, 454, 457, 459, 470, 467, 466},
         {137, 22}},
        {{314, 315, 316, 317, 318, 431}, {617, 486}},
        {{360, 361}, {195, 17}},
        {{362, 363, 364, 365, 366, 367, 368, 369, 370, 371, 372}, {7, 10}},
        {{263, 264, 265, 375, 376, 378, 159}, {114, 29}},
    };
    // The provider is one shared instance, so every check here reads the same loaded bitmaps.
    auto& skin = CSkinProvider::GetInstance();
    for (const Case& c : cases) {
        for (int id : c.ids) {
            // Both Bitmap and BitmapSize must agree on the size, so a caller that sizes a widget
            // before loading the image gets the same answer.
            const QImage img = skin.Bitmap(id);
            ASSERT_FALSE(img.isNull()) << "id " << id;
            EXPECT_EQ(img.size(), c.size) << "id " << id;
            EXPECT_EQ(skin.BitmapSize(id), c.size) << "id " << id;
        }
    }
    // An unknown id must give a null image rather than a failure, which the later drawing checks
    // rely on.
    EXPECT_FALSE(skin.ProgramIcon(32).isNull());
    EXPECT_TRUE(skin.Bitmap(kUnknownId).isNull());
}

TEST(Skin, ProductPicturesDifferAndStatesDiffer) {
    // Ids 451, 449 and 461 share the 113 x 155 group, and 306, 307 and 308 share 155 x 25, so
    // equal sizes alone cannot show that distinct ids load distinct pictures.
    auto& skin = CSkinProvider::GetInstance();
    EXPECT_NE(skin.Bitmap(451), skin.Bitmap(449));  // code reader vs tyre tool
    EXPECT_NE(skin.Bitmap(449), skin.Bitmap(461));  // tyre tool vs programmer
    EXPECT_NE(skin.Bitmap(306), skin.Bitmap(307));  // normal vs hover
    EXPECT_NE(skin.Bitmap(306), skin.Bitmap(308));  // normal vs pressed
}

// ---- CSafeDC ---------------------------------------------------------------------------------

TEST(SafeDC, FreshPictureIsBlackAndFlushCopiesWholeRectangle) {
    QImage target = SolidTarget(40, 40, Qt::white);
    {
        // The picture covers target pixels 10 to 29 on each axis and starts black; nothing has
        // been drawn before the flush.
        CSafeDC dc(&target, QRect(10, 10, 20, 20));
        dc.Flush();
        EXPECT_TRUE(dc.IsFlushed());
    }
    // The first and last pixels inside the rectangle turn black, and the pixels just outside stay
    // white, so the copy is neither shifted nor one pixel too large.
    EXPECT_EQ(target.pixel(10, 10), qRgb(0, 0, 0));
    EXPECT_EQ(target.pixel(29, 29), qRgb(0, 0, 0));
    EXPECT_EQ(target.pixel(9, 9), qRgb(255, 255, 255));
    EXPECT_EQ(target.pixel(30, 30), qRgb(255, 255, 255));
}

TEST(SafeDC, DestructionCopiesOnlyWhenNeverFlushed) {
    QImage target = SolidTarget(20, 20, Qt::white);
    {
        // No Flush is called in this scope, so the red reaches the target only through the
        // destructor.
        CSafeDC dc(&target, QRect(0, 0, 20, 20));
        dc.FillRect(QRect(0, 0, 20, 20), Qt::red);
    }
    EXPECT_EQ(target.pixel(5, 5), qRgb(255, 0, 0)) << "unflushed picture reaches the target";

    target.fill(Qt::white);
    {
        CSafeDC dc(&target, QRect(0, 0, 20, 20));
        dc.FillRect(QRect(0, 0, 20, 20), Qt::red);
        dc.Flush();
        target.fill(Qt::white);  // the target changes after the flush
        dc.FillRect(QRect(0, 0, 20, 20), Qt::green);
    }
    // The green drawn after the flush is never copied, so the destructor does nothing once Flush
    // has run.
    EXPECT_EQ(target.pixel(5, 5), qRgb(255, 255, 255)) << "a flushed picture is not copied again";
}

TEST(SafeDC, DrawBitmapIsUnscaledAndUnknownIdsDrawNothing) {
    QImage target = SolidTarget(30, 30, Qt::white);
    CSafeDC dc(&target, QRect(0, 0, 30, 30));
    dc.FillRect(QRect(0, 0, 30, 30), Qt::blue);
    // A 7 x 10 digit into a 20 x 20 rectangle: only its own pixels change.
    ASSERT_TRUE(dc.DrawBitmap(kDigitEight, 5, 5, 25, 25));
    // The digit is 7 x 10, so only pixels 5 to 11 across and 5 to 14 down may change; the rest of
    // the 20 x 20 rectangle must stay blue, showing that the bitmap is drawn at its own size and
    // not stretched.
    const QImage digit = CSkinProvider::GetInstance().Bitmap(kDigitEight);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            const QRgb got = dc.Picture().pixel(5 + x, 5 + y);
            if (x < digit.width() && y < digit.height()) {
                ASSERT_EQ(got, digit.pixel(x, y)) << x << "," << y;
            } else {
                ASSERT_EQ(got, qRgb(0, 0, 255)) << x << "," << y;
            }
        }
    }
    // Drawing an unknown id returns false and must leave the picture exactly as it was.
    const QImage before = dc.Picture();
    EXPECT_FALSE(dc.DrawBitmap(kUnknownId, 0, 0, 30, 30));
    EXPECT_EQ(dc.Picture(), before);
    dc.Flush();
}

TEST(SafeDC, DrawsInTargetCoordinatesAndKeepsFontForUnknownIndex) {
    QImage target = SolidTarget(100, 100, Qt::white);
    // The picture starts at target (50, 50), so a rectangle given in target coordinates at (50,
    // 50) lands on picture pixel (0, 0).
    CSafeDC dc(&target, QRect(50, 50, 20, 20));
    dc.FillRect(QRect(50, 50, 5, 5), Qt::red);
    EXPECT_EQ(dc.Picture().pixel(0, 0), qRgb(255, 0, 0));
    // Font index 2 gives a 30 pixel font; index 3 and index -1 leave whatever font was current.
    dc.SelectFontIndex(2);
    const QFont courier = dc.CurrentFont();
    EXPECT_EQ(courier.pixelSize(), 30);
    dc.SelectFontIndex(3);
    EXPECT_EQ(dc.CurrentFont(), courier);
    dc.SelectFontIndex(-1);
    EXPECT_EQ(dc.CurrentFont(), courier);
    // The text colour reads (255, 255, 0) here, although SetTextColor was never called.
    EXPECT_EQ(dc.GetTextColor(), QColor(255, 255, 0));
    dc.Flush();
}

TEST(SafeDC, TextStaysInsideItsRectangle) {
    QImage target = SolidTarget(200, 40, Qt::white);
    CSafeDC dc(&target, QRect(0, 0, 200, 40));
    // White text on the black picture, so any non-black pixel was painted by the text.
    dc.SetTextColor(Qt::white);
    // The rectangle reads as left 10, top 10, right 60, bottom 30, matching the inRect check
    // below; the string is far wider than 50 pixels, so it must be clipped.
    dc.DrawTextIn(QStringLiteral("A very long catalogue version text"), 10, 10, 60, 30, 0);
    bool inside = false;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            const bool lit = dc.Picture().pixel(x, y) != qRgb(0, 0, 0);
            const bool inRect = x >= 10 && x < 60 && y >= 10 && y < 30;
            ASSERT_FALSE(lit && !inRect) << x << "," << y;
            inside = inside || lit;
        }
    }
    // At least one lit pixel inside shows that clipping did not drop the text altogether.
    EXPECT_TRUE(inside);
    dc.Flush();
}

// ---- CButtonGroup ---------------------------------------------------------------------------

class ButtonGroupTest : public ::testing::Test {
  protected:
    // AddItem takes the normal, pressed and hover ids, then left, top, right and bottom, then the
    // item's id; the rectangles match their 155 x 25 and 137 x 22 bitmaps.
    void SetUp() override {
        // Two items with a gap between them, the first starting at x = 0.
        group.AddItem(306, 308, 307, 0, 75, 155, 100, 129);
        // Item 1 spans x 5 to 142 and y 110 to 132, leaving a gap from y 100 to 110 below item 0.
        group.AddItem(276, 275, 274, 5, 110, 142, 132, 100);
    }
    CButtonGroup group;
};

TEST_F(ButtonGroupTest, HitTestBetweenItemsKeepsPressedIndex) {
    // Right after the two AddItem calls the pressed index reads 1.
    EXPECT_EQ(group.GetPressedIndex(), 1);
    // A hit sets the pressed index to the item found, while a miss returns -1 and leaves the index
    // alone.
    EXPECT_EQ(group.HitTest(QPoint(10, 80)), 0);
    EXPECT_EQ(group.GetPressedIndex(), 0);
    EXPECT_EQ(group.HitTest(QPoint(10, 105)), -1);  // the gap
    EXPECT_EQ(group.GetPressedIndex(), 0);
    // Rectangles are half open: x 155 and y 100 are the first pixels past item 0.
    EXPECT_EQ(group.HitTest(QPoint(155, 80)), -1);  // right edge is outside
    EXPECT_EQ(group.HitTest(QPoint(0, 100)), -1);   // bottom edge is outside
    EXPECT_EQ(group.HitTest(QPoint(5, 110)), 1);    // left/top edges are inside
    EXPECT_EQ(group.GetPressedIndex(), 1);
    CButtonGroup empty;
    EXPECT_EQ(empty.HitTest(QPoint(10, 80)), -1);
}

// The column spans x 0 to 154 and y 75 to 131 whole, gap included: (150, 131) counts even though
// item 1 ends at x 142, so the edges do not follow each item.
TEST_F(ButtonGroupTest, IsInColumnCoversGapsUpToTheFixedEdges) {
    struct Case {
        QPoint p;
        bool inside;
    };
    const Case cases[] = {{{0, 75}, true},    {{154, 75}, true},  {{10, 105}, true},
                          {{150, 131}, true}, {{155, 90}, false}, {{10, 74}, false},
                          {{10, 132}, false}, {{-1, 90}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(group.IsInColumn(c.p), c.inside) << c.p.x() << "," << c.p.y();
    }
    CButtonGroup empty;
    // With no items there is no column at all.
    EXPECT_FALSE(empty.IsInColumn(QPoint(10, 80)));
}

TEST_F(ButtonGroupTest, TrackDrawsAllNormalAndTheHitItemInTheAskedKind) {
    QImage target = SolidTarget(200, 200, Qt::white);
    CSafeDC dc(&target, QRect(0, 0, 200, 200));
    auto& skin = CSkinProvider::GetInstance();

    // Track draws every item in its normal face first, then redraws only the item hit in the asked
    // face; a point in the gap returns -1 and leaves both normal.
    EXPECT_EQ(group.Track(&dc, QPoint(10, 105), CButtonGroup::kPressed), -1);
    EXPECT_EQ(dc.Picture().copy(0, 75, 155, 25), skin.Bitmap(306));
    EXPECT_EQ(dc.Picture().copy(5, 110, 137, 22), skin.Bitmap(276));

    // Hover on item 1 draws its hover face, 274, while item 0 is repainted normal.
    EXPECT_EQ(group.Track(&dc, QPoint(20, 120), CButtonGroup::kHover), 1);
    EXPECT_EQ(dc.Picture().copy(0, 75, 155, 25), skin.Bitmap(306));
    EXPECT_EQ(dc.Picture().copy(5, 110, 137, 22), skin.Bitmap(274));

    // A null surface returns -1 without drawing.
    EXPECT_EQ(group.Track(nullptr, QPoint(20, 120), CButtonGroup::kHover), -1);
    // An index past the last item is ignored, with no face drawn and no failure.
    group.DrawItemImage(&dc, 5, CButtonGroup::kPressed);  // out of range: nothing
    group.DrawItemImage(&dc, 0, CButtonGroup::kPressed);
    EXPECT_EQ(dc.Picture().copy(0, 75, 155, 25), skin.Bitmap(308));
    dc.Flush();
}

// The current id is the last AddItem argument of the current item: 129 for item 0 and 100 for item
// 1.
TEST_F(ButtonGroupTest, ClearKeepsIndicesAndCurrentIdFollowsIndex) {
    group.SetCurrentIndex(0);
    EXPECT_EQ(group.GetCurrentId(), 129);
    group.SetCurrentIndex(1);
    EXPECT_EQ(group.GetCurrentId(), 100);
    group.HitTest(QPoint(10, 80));
    // Clear drops the items but keeps both indices, so they may point past the now empty list.
    group.Clear();
    EXPECT_EQ(group.GetCount(), 0);
    EXPECT_EQ(group.GetPressedIndex(), 0);
    EXPECT_EQ(group.GetCurrentIndex(), 1);
}

// ---- CSkinButtonEx -----------------------------------------------------------------------------

class SkinButtonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parent.resize(100, 60);
        QPalette pal = parent.palette();
        // The green parent background is what keyed button pixels must show.
        pal.setColor(QPalette::Window, QColor(0, 200, 0));
        parent.setPalette(pal);
        parent.setAutoFillBackground(true);
        button = new CSkinButtonEx(&parent);
        button->move(10, 10);
        // The button's pointer position comes from the m_cursorPos hook, so the test moves the
        // pointer by setting `cursor`; it starts far outside the button.
        cursor = QPoint(-100, -100);
        button->m_cursorPos = [this] { return cursor; };
        parent.show();
        // Grabbing and repainting need the window exposed, even on the offscreen platform.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    }
    QWidget parent;
    CSkinButtonEx* button = nullptr;
    QPoint cursor;
};

TEST_F(SkinButtonTest, SecondSetBitmapsKeepsLoadedImagesAndResizes) {
    // Loading the faces resizes the button to the normal image, 19 x 20, without moving it.
    ASSERT_TRUE(button->SetBitmaps(kCloseNormal, kCloseHover, kClosePressed, kCloseNormal));
    EXPECT_EQ(button->size(), QSize(19, 20));
    EXPECT_EQ(button->pos(), QPoint(10, 10));
    // The second call succeeds yet keeps the images already loaded: size and composed face still
    // come from the close face, not the 7 x 10 digit.
    ASSERT_TRUE(button->SetBitmaps(kDigitEight, kDigitEight, kDigitEight, kDigitEight));
    EXPECT_EQ(button->size(), QSize(19, 20)) << "the normal image stayed the close face";
    EXPECT_EQ(button->ComposeFace().pixel(9, 10),
              CSkinProvider::GetInstance().Bitmap(kCloseNormal).pixel(9, 10));
}

TEST_F(SkinButtonTest, FailedLoadStopsAndEmptyFacesArePlain) {
    button->resize(30, 30);
    // The hover id fails to load, so SetBitmaps stops, returns false and does not resize.
    EXPECT_FALSE(button->SetBitmaps(kCloseNormal, kUnknownId, kClosePressed, kCloseNormal));
    EXPECT_EQ(button->size(), QSize(30, 30)) << "not resized after a failure";
    // With no images the composed face is plain kEmptyFace over the whole 30 x 30 size, corners
    // included.
    button->FreeBitmaps();
    const QImage face = button->ComposeFace();
    EXPECT_EQ(face.pixel(0, 0), CSkinButtonEx::kEmptyFace);
    EXPECT_EQ(face.pixel(29, 29), CSkinButtonEx::kEmptyFace);
}

TEST_F(SkinButtonTest, ColourKeysLetTheParentShowThrough) {
    QImage face(4, 1, QImage::Format_RGB32);
    face.setPixel(0, 0, qRgb(255, 0, 255));  // transparent in images
    face.setPixel(1, 0, qRgb(128, 0, 128));  // never reaches the screen
    face.setPixel(2, 0, qRgb(10, 20, 30));
    face.setPixel(3, 0, qRgb(254, 0, 255));  // close to the key is still drawn
    // Compose makes two colour keys fully transparent and keeps every other colour as it is, even
    // a colour one step away from a key.
    const QImage composed = CSkinButtonEx::Compose(face, QSize(4, 1));
    EXPECT_EQ(qAlpha(composed.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(composed.pixel(1, 0)), 0);
    EXPECT_EQ(composed.pixel(2, 0), qRgb(10, 20, 30));
    EXPECT_EQ(composed.pixel(3, 0), qRgb(254, 0, 255));

    // On screen: the hover face of the close button has keyed corners over the parent.
    ASSERT_TRUE(button->SetBitmaps(kCloseHover, kCloseHover, kCloseHover, kCloseHover));
    // The hover face's top-left pixel is the key, so the button's corner must show the parent's
    // green.
    ASSERT_EQ(CSkinProvider::GetInstance().Bitmap(kCloseHover).pixel(0, 0), qRgb(255, 0, 255));
    const QImage shown = parent.grab().toImage();
    // Parent (10, 10) is the button's (0, 0), and parent (19, 20) is the button's (9, 10), an
    // unkeyed face pixel.
    EXPECT_EQ(shown.pixel(10, 10), qRgb(0, 200, 0));
    EXPECT_EQ(shown.pixel(10 + 9, 10 + 10),
              CSkinProvider::GetInstance().Bitmap(kCloseHover).pixel(9, 10));
}

TEST_F(SkinButtonTest, HoverFollowsThePointerAndEndsAfterItLeaves) {
    ASSERT_TRUE(button->SetBitmaps(kCloseNormal, kCloseHover, kClosePressed, kCloseNormal));
    // The pointer is put inside before the move event, because hover is confirmed through the
    // m_cursorPos hook.
    cursor = button->mapToGlobal(QPoint(5, 5));
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(cursor), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kHover);
    EXPECT_TRUE(button->IsHovering());
    // While hovering, a timer polls the pointer position to notice when it leaves, since no
    // further event is sent.
    EXPECT_TRUE(button->IsHoverTimerActive());
    EXPECT_EQ(
        button->ComposeFace(),
        CSkinButtonEx::Compose(CSkinProvider::GetInstance().Bitmap(kCloseHover), QSize(19, 20)));

    // With the pointer outside and no event sent, only the timer can end the hover; up to 5000 ms
    // is allowed for it.
    cursor = QPoint(-100, -100);
    EXPECT_TRUE(QTest::qWaitFor([this] { return !button->IsHovering(); }, 5000));
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kNormal);
    EXPECT_FALSE(button->IsHoverTimerActive()) << "no polling once the pointer has left";
}

TEST_F(SkinButtonTest, DrawItemStatesAndDisabledStopsTracking) {
    ASSERT_TRUE(button->SetBitmaps(kCloseNormal, kCloseHover, kClosePressed, kCloseNormal));
    // A selected draw state gives the pressed face; focus alone gives the normal one.
    button->DrawItem(CSkinButtonEx::kOdsFocus | CSkinButtonEx::kOdsSelected);
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kPressed);
    button->DrawItem(CSkinButtonEx::kOdsFocus);
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kNormal);

    // Disabling stops tracking, and the next paint shows the disabled state.
    button->setEnabled(false);
    EXPECT_FALSE(button->IsTracking());
    button->repaint();
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kDisabled);
    cursor = button->mapToGlobal(QPoint(5, 5));
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(cursor), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // A move while disabled must not start a hover, even with the pointer inside.
    QApplication::sendEvent(button, &move);
    EXPECT_FALSE(button->IsHovering()) << "a disabled button ignores the pointer";

    // Enabling again restores tracking, and the next paint returns to the normal state.
    button->setEnabled(true);
    EXPECT_TRUE(button->IsTracking());
    button->repaint();
    EXPECT_EQ(button->GetState(), CSkinButtonEx::kNormal);
}

// ---- CButtonST --------------------------------------------------------------------------------

TEST(ButtonST, ConfigurationResultsAndPointerNotices) {
    QWidget parent;
    parent.resize(417, 191);
    CButtonST button(&parent);
    button.setGeometry(265, 129, 114, 29);
    button.setText(QStringLiteral("Cancel"));
    // The control id is carried in every pointer notice.
    button.SetControlId(3);
    struct Notice {
        int controlId, mode;
    };
    std::vector<Notice> notices;
    QObject::connect(&button, &CButtonST::PointerNotice, &parent, [&notices](int id, int mode) {
        notices.push_back({id, mode});
    });

    // Both faces from id 159 with a red key colour.
    EXPECT_EQ(button.SetBitmaps(159, qRgb(255, 0, 0), 159, qRgb(255, 0, 0)), CButtonST::kResultOk);
    EXPECT_EQ(button.SetColor(3, Qt::black), CButtonST::kResultOk);
    // Colour index 3 is accepted and index 6 is out of range; GetColor then reads the colour set
    // at 3.
    EXPECT_EQ(button.SetColor(6, Qt::red), CButtonST::kResultInvalidIndex);
    EXPECT_EQ(button.GetColor(3), QColor(Qt::black));
    // Two null images have no size to take, so the call reports kResultNoSize.
    EXPECT_EQ(button.SetBitmaps(QImage(), 0, QImage(), 0), CButtonST::kResultNoSize);
    parent.show();

    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), button.mapToGlobal(QPointF(10, 10)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Each move sends its own enter notice, mode 1, even when the pointer is already over the
    // button; the leave sends mode 2, three notices in all.
    QApplication::sendEvent(&button, &move);
    QApplication::sendEvent(&button, &move);
    EXPECT_TRUE(button.IsPointerOver());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.IsPointerOver());
    ASSERT_EQ(notices.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(notices[i].controlId, 3);
        EXPECT_EQ(notices[i].mode, i < 2 ? 1 : 2);
    }

    // Held left button entering from outside: no lighting up.
    QMouseEvent held(QEvent::MouseMove, QPointF(10, 10), button.mapToGlobal(QPointF(10, 10)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&button, &held);
    EXPECT_FALSE(button.IsPointerOver());
}

TEST(ButtonST, TransparentBackgroundIsCapturedOnce) {
    QWidget parent;
    parent.resize(200, 60);
    parent.setAutoFillBackground(true);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, Qt::blue);
    parent.setPalette(pal);
    CButtonST button(&parent);
    button.setGeometry(10, 10, 114, 29);
    int grabs = 0;
    // The hook counts grabs and returns blue on the first and yellow after, so the painted colour
    // tells which grab is in use.
    button.m_grabParent = [&grabs] {
        ++grabs;
        QImage img(114, 29, QImage::Format_RGB32);
        img.fill(grabs == 1 ? Qt::blue : Qt::yellow);
        return img;
    };
    button.DrawTransparent(true);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    // Two repaints with one grab show that the parent's background is captured once and reused.
    button.repaint();
    button.repaint();
    EXPECT_EQ(grabs, 1);
    EXPECT_TRUE(button.HasCachedBackground());
    // Blue means the cached first grab is painted, not a new yellow one.
    EXPECT_EQ(button.grab().toImage().pixel(1, 1), qRgb(0, 0, 255));
    // Turning transparency on again drops the cached background, so the next paint grabs anew.
    button.DrawTransparent(true);
    button.repaint();
    EXPECT_EQ(grabs, 2);
}

// ---- CColorStatic and CMyRichEdit -----------------------------------------------------------

TEST(ColorStatic, PaintsBlackOnWhite) {
    CColorStatic label(QStringLiteral("text"));
    // The label paints its own white background, so it looks the same on any parent.
    EXPECT_EQ(label.palette().color(QPalette::Window), QColor(255, 255, 255));
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0, 0, 0));
    EXPECT_TRUE(label.autoFillBackground());
}

// Replaces the font and colour dialogs: an empty optional acts as a cancelled dialog.
class ScriptedRichEdit : public CMyRichEdit {
  public:
    std::optional<QTextCharFormat> font;
    std::optional<QColor> colour;

  protected:
    std::optional<QTextCharFormat> ChooseFont(const QTextCharFormat&) override { return font; }
    std::optional<QColor> ChooseColour(const std::optional<QColor>&) override { return colour; }
};

TEST(MyRichEdit, ClearSelectAllAndCopy) {
    CMyRichEdit edit;
    edit.setPlainText(QStringLiteral("first line\nsecond line"));
    QTextCursor c = edit.textCursor();
    c.setPosition(0);
    // Selects characters 0 to 5, "first", for the copy command.
    c.setPosition(5, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    edit.OnCommand(CMyRichEdit::kCmdCopy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first"));
    edit.OnCommand(CMyRichEdit::kCmdSelectAll);
    // Sizes are compared because selectedText turns the line break into a paragraph separator
    // character.
    EXPECT_EQ(edit.textCursor().selectedText().size(),
              QStringLiteral("first line\nsecond line").size());
    c.setPosition(2);
    edit.setTextCursor(c);
    // A caret with no selection still clears the whole text.
    edit.OnCommand(CMyRichEdit::kCmdClear);
    EXPECT_TRUE(edit.toPlainText().isEmpty()) << "clear removes unselected text too";
}

TEST(MyRichEdit, FontGoesToWordAtCaretAndCancelChangesNothing) {
    ScriptedRichEdit edit;
    edit.setPlainText(QStringLiteral("alpha beta gamma"));
    QTextCursor c = edit.textCursor();
    // Characters 6 to 9 are "beta".
    c.setPosition(8);  // inside "beta"
    edit.setTextCursor(c);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    edit.font = bold;
    edit.OnCommand(CMyRichEdit::kCmdSelectFont);
    // charFormat reports the character before the position: 9 reads "t" in "beta", 3 reads "p" in
    // "alpha", 14 reads "m" in "gamma".
    auto weightAt = [&edit](int pos) {
        QTextCursor probe(edit.document());
        probe.setPosition(pos);
        return probe.charFormat().fontWeight();
    };
    EXPECT_EQ(weightAt(9), QFont::Bold);   // in "beta"
    EXPECT_NE(weightAt(3), QFont::Bold);   // "alpha" untouched
    EXPECT_NE(weightAt(14), QFont::Bold);  // "gamma" untouched

    edit.font.reset();
    edit.colour.reset();
    // With both choosers cancelled, the document and the background must be left as they were.
    const QString html = edit.toHtml();
    edit.OnCommand(CMyRichEdit::kCmdSelectFont);
    edit.OnCommand(CMyRichEdit::kCmdBackgroundColour);
    EXPECT_EQ(edit.toHtml(), html);
    EXPECT_FALSE(edit.BackgroundColour().has_value());

    edit.colour = QColor(10, 20, 30);
    edit.OnCommand(CMyRichEdit::kCmdBackgroundColour);
    // A chosen background colour is kept and also set as the palette's Base colour.
    EXPECT_EQ(edit.BackgroundColour(), QColor(10, 20, 30));
    EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(10, 20, 30));
}

TEST(MyRichEdit, SelectionColourAppliesToSelection) {
    CMyRichEdit edit;
    edit.setPlainText(QStringLiteral("one two"));
    QTextCursor c = edit.textCursor();
    c.setPosition(4);
    // Selects characters 4 to 7, "two"; probing at 6 reads "w" inside it, and probing at 2 reads
    // "n" outside it.
    c.setPosition(7, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    EXPECT_TRUE(edit.SetSelectionColor(Qt::red));
    QTextCursor probe(edit.document());
    probe.setPosition(6);
    EXPECT_EQ(probe.charFormat().foreground().color(), QColor(Qt::red));
    probe.setPosition(2);
    EXPECT_NE(probe.charFormat().foreground().color(), QColor(Qt::red));
}

}  // namespace
}  // namespace kestrix
