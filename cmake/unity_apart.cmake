# Library sources that define a file-local name (anonymous namespace, static) which another source
# of the same folder defines too. With UNITY on, sources that share a name here go into different
# units (vlx_unity_apart in cmake/folders.cmake): in one unit the second definition would not
# compile or, for functions with other parameters, would silently take calls meant for the first.
# Written by cmake/unity_apart.py, which compares the names each source defines at file scope: run
# it again when a source gains such a name (a unit that fails to compile with a "redefinition"
# error, or a "defined but not used" warning for a file-local function, points to a missing line).

vlx_unity_apart(measurement/api/APMAnalytics+Events.cc engine)
vlx_unity_apart(measurement/api/APMAnalytics.cc engine)

vlx_unity_apart(measurement/base/APMPersistentDictionary.cc floatFromDouble kCodeInvalidGetKey
                kCodeInvalidSetKey kCodeInvalidValue kLogCategory kLogSubsystem)
vlx_unity_apart(measurement/base/APMUserDefaults.cc floatFromDouble kCodeInvalidGetKey
                kCodeInvalidSetKey kCodeInvalidValue kLogCategory kLogSubsystem)

vlx_unity_apart(measurement/config/APMDefaultIdentitySupport.cc gSharedMutex sharedSlot)
vlx_unity_apart(measurement/config/APMIdentity.cc gSharedMutex sharedSlot)
vlx_unity_apart(measurement/config/APMPlatformIdentitySupport.cc gSharedMutex sharedSlot)

vlx_unity_apart(measurement/engine/APMBundleBuilder.cc Bundle displayName displayParameters
                kEventInAppPurchase kEventSessionStart)
vlx_unity_apart(measurement/engine/APMBundleConsent.cc Bundle deniesAt)
vlx_unity_apart(measurement/engine/APMBundleRegating.cc Bundle deniesAt)
vlx_unity_apart(measurement/engine/APMBundlingServices.cc Installed installed)
vlx_unity_apart(measurement/engine/APMMeasurement+Campaigns.cc kDeepLinkTimestampKey)
vlx_unity_apart(measurement/engine/APMMeasurement+ConfigFetch.cc kCodeBackingOff kCodeNoSession)
vlx_unity_apart(measurement/engine/APMMeasurement+Intake.cc checkOffMainThread kCodeFirstOpenQuery)
vlx_unity_apart(measurement/engine/APMMeasurement+Lifecycle.cc kCodeFirstOpenQuery
                kDeepLinkTimestampKey)
vlx_unity_apart(measurement/engine/APMMeasurement+Pipeline.cc checkOffMainThread displayName
                kEventSessionStart plainParameter)
vlx_unity_apart(measurement/engine/APMMeasurement+Upload.cc kCodeBackingOff kCodeNoSession
                kUploadSuspensionSeconds)
vlx_unity_apart(measurement/engine/APMMeasurement+UploadSchedule.cc kCodeNoNetwork
                kUploadSuspensionSeconds)
vlx_unity_apart(measurement/engine/APMMeasurement+WriteTransaction.cc Bundle displayName
                displayParameters kCodeAggregatesQuery kEventInAppPurchase plainParameter)
vlx_unity_apart(measurement/engine/APMMeasurement.cc kCodeAggregatesQuery kCodeNoNetwork)
vlx_unity_apart(measurement/engine/APMPipelineServices.cc Installed installed)

vlx_unity_apart(measurement/experiments/APMEManager.cc kEpsilon)
vlx_unity_apart(measurement/experiments/APMETaskManager.cc kEpsilon)

vlx_unity_apart(measurement/reporters/APMInAppPurchaseTransactionReporter.cc lowerASCII)
vlx_unity_apart(measurement/reporters/APMReceipt.cc lowerASCII)
vlx_unity_apart(measurement/reporters/APMReporterHost.cc Slot slot)
vlx_unity_apart(measurement/reporters/APMScreen.cc isValidScreenValue)
vlx_unity_apart(measurement/reporters/APMScreenAdExposureListener.cc Slot slot)
vlx_unity_apart(measurement/reporters/APMScreenSessionListener.cc Slot slot)
vlx_unity_apart(measurement/reporters/APMScreenViewReporter.cc isValidScreenValue)

vlx_unity_apart(measurement/script/APMPArrayMethods.cc concat hasOwnProperty indexOf iterate
                lastIndexOf slice toString)
vlx_unity_apart(measurement/script/APMPEvaluatorControlFlow.cc iterate)
vlx_unity_apart(measurement/script/APMPEventEditing.cc u16)
vlx_unity_apart(measurement/script/APMPEventNativeFunctions.cc u16 u8)
vlx_unity_apart(measurement/script/APMPHostConversion.cc u16 u8)
vlx_unity_apart(measurement/script/APMPRequire.cc u8)
vlx_unity_apart(measurement/script/APMPRuntimeModules.cc u16 u8)
vlx_unity_apart(measurement/script/APMPStringMethods.cc concat hasOwnProperty indexOf lastIndexOf
                slice toString)

vlx_unity_apart(measurement/storage/APMDatabase+Aggregates.cc kInvalidArgument kName
                kOperationFailed)
vlx_unity_apart(measurement/storage/APMDatabase+Audiences.cc Record kConversionFailed
                kInvalidArgument kOperationFailed stringColumn)
vlx_unity_apart(measurement/storage/APMDatabase+ChangeStamps.cc kOperationFailed)
vlx_unity_apart(measurement/storage/APMDatabase+ComplexEvents.cc kConversionFailed kInvalidArgument
                kOperationFailed)
vlx_unity_apart(measurement/storage/APMDatabase+ConditionalProperties.cc Record kConversionFailed
                kInvalidArgument kNameColumn kOperationFailed kOriginColumn kRowIDColumn
                kValueColumn)
vlx_unity_apart(measurement/storage/APMDatabase+Configuration.cc kAppMetadataRowID kInvalidArgument
                kOperationFailed kRowIDColumn)
vlx_unity_apart(measurement/storage/APMDatabase+GroupTransaction.cc kOperationFailed kSqliteFailed)
vlx_unity_apart(measurement/storage/APMDatabase+ODMValues.cc kInvalidArgument kNameColumn
                kOperationFailed)
vlx_unity_apart(measurement/storage/APMDatabase+Purchases.cc kOperationFailed)
vlx_unity_apart(measurement/storage/APMDatabase+RawEvents.cc kConversionFailed kData
                kInvalidArgument kIsRealtime kName kOperationFailed kRowID)
vlx_unity_apart(measurement/storage/APMDatabase+UploadQueue.cc kConversionFailed kData
                kInvalidArgument kIsRealtime kOperationFailed kRowID)
vlx_unity_apart(measurement/storage/APMDatabase+UserAttributes.cc kConversionFailed kInvalidArgument
                kNameColumn kOperationFailed kOriginColumn kValueColumn stringColumn)
vlx_unity_apart(measurement/storage/APMDatabase.cc kAppMetadataRowID kInvalidArgument
                kOperationFailed kRowIDColumn)
vlx_unity_apart(measurement/storage/APMSqliteStore+Tables.cc kInvalidArgument kOperationFailed)
vlx_unity_apart(measurement/storage/APMSqliteStore.cc kInvalidArgument kOperationFailed
                kSqliteFailed)

vlx_unity_apart(nano/NANOCallbackCodec.cc decodeElement hasRepeatedField printFailure)
vlx_unity_apart(nano/NANORecordDecoder.cc decodeElement hasRepeatedField printFailure)

vlx_unity_apart(platform/foundation/description.cc civilFromDays)
vlx_unity_apart(platform/foundation/dispatch_queue.cc Registry registry)
vlx_unity_apart(platform/foundation/file_system.cc writeAll)
vlx_unity_apart(platform/foundation/json.cc readError writeError)
vlx_unity_apart(platform/foundation/plist.cc civilFromDays readError writeError)
vlx_unity_apart(platform/foundation/system_log.cc Registry registry writeAll)
vlx_unity_apart(platform/foundation/user_defaults.cc Registry registry)

vlx_unity_apart(platform/storekit/SKAdNetwork.cc State state)
vlx_unity_apart(platform/storekit/transaction.cc State state)

vlx_unity_apart(plugins/FacebookLoginPlugin.cc Entry Method kMethods)
vlx_unity_apart(plugins/TamsorelAnalytics.cc Entry Method kMethods)

vlx_unity_apart(tests/support/held_database_lock.cc Steady)
vlx_unity_apart(tests/support/platform_fixture.cc fail)
vlx_unity_apart(tests/support/run_until_idle.cc Steady)
vlx_unity_apart(tests/support/temp_files.cc fail)
