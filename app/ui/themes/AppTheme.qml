pragma Singleton
import QtQuick

// The one theme of the app, for light and dark system appearance alike: the toolkit's
// light defaults with black as the primary colour, #F9F9F9 behind everything and the
// accent #DC5F0D on buttons.
QtObject {
    // A named type rather than a bare QtObject, so that qmllint checks every colour a
    // screen reads through `light`.
    component Colors: QtObject {
        readonly property color primary: "black"
        readonly property color background: "#F9F9F9"
        readonly property color button: "#DC5F0D"
        readonly property color text: "#222222"
        readonly property color buttonText: "white"
    }

    readonly property color accent: "#DC5F0D"
    // The ground of the "Sign Up" buttons.
    readonly property color signUpGreen: "#4CAF50"
    readonly property Colors light: Colors {}
}
