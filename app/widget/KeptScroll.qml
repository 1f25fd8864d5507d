import QtQuick
import Tarnfly

// Keeps a page's scroll position while the page is away: put inside the page's Flickable
// or ListView, it stores each position the user reaches in PageStorage under `name`, and
// when the view is made again it puts the position back once the content reaches that
// far (a turn after the view's own first layout, which puts it at the top). From then on,
// or once the user moves the view first, the position is kept again.
QtObject {
    id: keeper

    required property Flickable view
    required property string name
    // The kept position is back (or there was none), or the user moved first.
    property bool restored: false

    function restore() {
        if (keeper.restored || later.running)
            return;
        const kept = PageStorage.scrollPosition(keeper.name);
        if (kept <= 0)
            keeper.restored = true;
        else if (keeper.view.contentHeight - keeper.view.height >= kept)
            later.start();
    }

    readonly property Timer later: Timer {
        interval: 0
        onTriggered: {
            const view = keeper.view;
            view.contentY = Math.min(PageStorage.scrollPosition(keeper.name), Math.max(0, view.contentHeight - view.height));
            keeper.restored = true;
        }
    }

    readonly property Connections watch: Connections {
        target: keeper.view
        function onContentHeightChanged() { keeper.restore(); }
        function onHeightChanged() { keeper.restore(); }
        function onMovementStarted() { keeper.restored = true; }
        function onContentYChanged() {
            if (keeper.restored)
                PageStorage.setScrollPosition(keeper.name, keeper.view.contentY);
        }
    }

    Component.onCompleted: restore()
    // Going away may move the view back to the top: that is not the user's doing.
    Component.onDestruction: restored = false
}
