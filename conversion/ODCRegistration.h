// The conversion library's start-up registration: runs its load hook (the conversion service
// records the load time as the first launch it knows) and puts its classes into the class
// registry under their class names ("ODCPrivateSetMembershipClient", "ODCConversionService"),
// where the measurement engine finds them (it never links this library). The app's entry calls it
// once before the engine starts; test fixtures call it to link the library.
#ifndef CONVERSION_ODCREGISTRATION_H_
#define CONVERSION_ODCREGISTRATION_H_

void ODCRegisterConversionClasses();

#endif  // CONVERSION_ODCREGISTRATION_H_
