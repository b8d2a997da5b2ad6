// printerNumber apart from the printer line, so the line rules link without the console's number texts.
#include "platform/console.h"
#include "platform/printer.h"

namespace tongen {

void printerNumber(double x) {
    printerText(numberText(x, NumberForm::singlePrecision));
}

}  // namespace tongen
