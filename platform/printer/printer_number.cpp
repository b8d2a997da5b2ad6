// printerNumber apart from the printer line, so the line rules link without the number texts.
#include "platform/number_text.h"
#include "platform/printer.h"

namespace tongen {

void printerNumber(double x) {
    printerText(numberText(x, NumberForm::singlePrecision));
}

}  // namespace tongen
