import QtQuick
import QtQuick.Controls
import Tarnfly

// The provider's help articles, each a title over its full text. The list is loaded
// once per language and kept: coming back to the page shows it at once.
Rectangle {
    id: page
    objectName: "helpPage"
    color: "white"

    // The body waits for the question, so a list about to be replaced is never built.
    property bool asked: false
    Component.onCompleted: {
        HelpCtrl.queryHelpList(false);
        asked = true;
    }

    Loader {
        id: body
        objectName: "helpBody"
        anchors.fill: parent
        active: page.asked
        sourceComponent: {
            switch (HelpCtrl.status) {
            case Load.Error:
                return errorView;
            case Load.Empty:
                return emptyView;
            case Load.Success:
                return articleList;
            default:
                return loadingView;
            }
        }
    }

    Component {
        id: loadingView
        CustomLoadingWidget {}
    }
    Component {
        id: errorView
        CustomErrorWidget {
            // Asks again although the language has not changed.
            onRetry: HelpCtrl.queryHelpList(true)
        }
    }
    Component {
        id: emptyView
        CustomEmptyWidget {}
    }
    Component {
        id: articleList
        ListView {
            id: list
            objectName: "helpList"
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: HelpCtrl.items
            ScrollBar.vertical: ScrollBar {
                objectName: "helpScrollBar"
                // Drawn while there is more to read.
                policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }
            // Comes back where the user left it.
            KeptScroll {
                view: list
                name: "help"
            }
            delegate: Column {
                id: article
                required property int index
                required property string title
                required property string detail

                objectName: "helpArticle" + index
                width: ListView.view ? ListView.view.width : 0

                Label {
                    objectName: "helpTitle" + article.index
                    x: Units.w(10)
                    width: parent.width - 2 * Units.w(10)
                    topPadding: Units.h(10)
                    bottomPadding: Units.h(10)
                    wrapMode: Text.Wrap
                    text: article.title
                    font.pixelSize: Units.sp(15)
                }
                Rectangle {
                    objectName: "helpDetailBox" + article.index
                    width: parent.width
                    height: detailText.implicitHeight
                    color: Qt.rgba(0, 0, 0, 0.12)

                    Label {
                        id: detailText
                        objectName: "helpDetail" + article.index
                        width: parent.width
                        padding: Units.w(10)
                        wrapMode: Text.Wrap
                        text: article.detail
                        font.pixelSize: Units.sp(15)
                    }
                }
            }
        }
    }
}
