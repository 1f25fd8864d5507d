import QtQuick
import Tarnfly

// The empty box of the empty and error views, 40 units high.
Image {
    source: "qrc:/Tarnfly/assets/images/empty.svg"
    height: Units.h(40)
    width: height * 1.25
    fillMode: Image.PreserveAspectFit
    sourceSize.width: width
    sourceSize.height: height
    smooth: true
}
