import QtQuick
import QtQuick.Controls
import Tarnfly

// The agreement that must be accepted on the first run. Clicking outside does not close
// it: "Agree" stores the acceptance and closes it, "Disagree" asks the host to quit.
// The four document titles in the text are links by their position, so a translation
// only has to keep the brackets in place.
Popup {
    id: dialog
    objectName: "mustReadDialog"

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    width: Math.min(Units.w(320), parent ? parent.width - 20 : Units.w(320))
    height: Math.min(Units.h(280), parent ? parent.height - 20 : Units.h(280))

    // Emitted when "Agree" has stored the acceptance, before the dialog closes.
    signal agreed()

    // Pieces of the body between 《 and 》: 1 and 5 are the user agreement, 3 and 7 the
    // privacy policy, the others plain text in the paragraph's own colour. Returned as
    // rich text whose links name the piece, so a click is told apart by position alone.
    // Links are not underlined: the offscreen renderer draws stray underline pieces.
    function _buildTextSpan(body: string): string {
        const pieces = body.split(/[《》]/);
        let out = "";
        for (let i = 0; i < pieces.length; ++i) {
            const escaped = pieces[i].replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                                     .replace(/\n /g, "\n&nbsp;").replace(/\n/g, "<br>");
            if (i % 2 === 1)
                out += "<a href=\"piece:" + i + "\" style=\"color:" + AppTheme.accent + "; text-decoration:none\">《"
                       + escaped + "》</a>";
            else
                out += escaped;
        }
        return out;
    }

    // The address a link opens: pieces 1, 5 (and every fourth after) the user agreement,
    // 3, 7 the privacy policy.
    function _addressFor(link: string): string {
        const index = parseInt(link.substring(link.indexOf(":") + 1), 10);
        if (isNaN(index) || index % 2 !== 1)
            return "";
        return index % 4 === 1 ? qsTr("agreement_url") : qsTr("privacy_url");
    }

    background: Rectangle {
        objectName: "mustReadBox"
        color: "white"
        radius: 10
    }

    Column {
        anchors.fill: parent
        anchors.margins: Units.w(15)
        spacing: Units.h(10)

        Label {
            id: heading
            objectName: "mustReadTitle"
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTr("Service Agreement and Privacy Policy")
            color: "black"
            font.pixelSize: Units.sp(16)
        }

        // The paragraph scrolls in a view whose height holds a whole number of lines, and
        // comes to rest on a line's start, so no line is ever seen cut through. Its bar
        // stays drawn while there is more to read: the last links and "Agree" are below.
        Flickable {
            id: scroller
            objectName: "mustReadScroll"
            readonly property real room: parent.height - heading.height - buttons.height - 2 * parent.spacing
            width: parent.width
            height: paragraph.contentHeight > room ? Math.floor(room / paragraph.lineStep) * paragraph.lineStep : room
            contentWidth: width
            contentHeight: paragraph.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                id: bar
                objectName: "mustReadScrollBar"
                orientation: Qt.Vertical
                policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                onPressedChanged: if (!pressed) scroller.restOnLine()
            }
            onMovementEnded: restOnLine()

            function restOnLine() {
                const step = paragraph.lineStep;
                const top = Math.round(contentY / step) * step;
                contentY = Math.max(0, Math.min(top, contentHeight - height));
            }

            Text {
                id: paragraph
                objectName: "mustReadText"
                // Every line one fixed height, the brackets' CJK font included, so that the
                // view's height and its resting places fall on whole lines.
                readonly property int lineStep: Math.ceil(Units.sp(15) * 1.5)
                // Clear of the bar, which is drawn over the view's right edge.
                width: scroller.width - (bar.policy === ScrollBar.AlwaysOn ? bar.width : 0)
                wrapMode: Text.Wrap
                textFormat: Text.RichText
                text: "<div style=\"line-height:" + lineStep + "px\">" + dialog._buildTextSpan(qsTr("Must Read")) + "</div>"
                // Plain runs: black at 45 percent.
                color: Qt.rgba(0, 0, 0, 0.45)
                font.pixelSize: Units.sp(15)
                onLinkActivated: (link) => Host.openUrl(dialog._addressFor(link))

                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: paragraph.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }

        Row {
            id: buttons
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Units.w(20)

            Button {
                id: disagree
                objectName: "mustReadDisagree"
                flat: true
                text: qsTr("Disagree")
                font.pixelSize: Units.sp(16)
                contentItem: Label {
                    text: disagree.text
                    font: disagree.font
                    color: AppTheme.accent
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: Host.exitApp()
            }
            Button {
                id: agree
                objectName: "mustReadAgree"
                flat: true
                text: qsTr("Agree")
                font.pixelSize: Units.sp(16)
                contentItem: Label {
                    text: agree.text
                    font: agree.font
                    color: AppTheme.accent
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: {
                    Agreement.accept();
                    dialog.agreed();
                    dialog.close();
                }
            }
        }
    }
}
